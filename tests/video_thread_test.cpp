// The video thread's pass on a scripted decoder and a clock value handed in: when pictures are
// shown, wait, are dropped or held through a resync, how packets feed the decoder, the drains, the
// counters and their log line, the bitmap, its colours, turns and aspect, the waits between
// passes, and the thread's behaviour without a picture frame.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
}

#include "engine/clock.h"
#include "engine/media_session.h"
#include "test_support.h"
#include "video/video_state.h"
#include "video/video_thread.h"

// -- The scripted decoder. Each receive takes the next entry; an exhausted script asks for input.
struct ScriptedPicture {
    int result;       // 0: a picture as described below; otherwise returned as it is
    int64_t pts;      // in milliseconds (the time base is 1/1000); AV_NOPTS_VALUE allowed
    int width, height;
    AVPixelFormat format;
    uint8_t luma;     // a YUV picture is one flat colour of this luma and the chroma below; a
                      // BGRA one holds x + 1 in blue and y + 1 in green at (x, y)
    uint8_t cb = 128, cr = 128;
    AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    double matrixTurn = NAN;  // a display matrix that turns clockwise by this much; NaN: none
    AVRational sar = AVRational{1, 1};
};
static std::deque<ScriptedPicture> gReceives;
static std::deque<ScriptedPicture> gOnDrain;  // what the decoder gives up once drained
static std::deque<int> gSendResults;      // exhausted: accepted
static std::vector<int64_t> gSentPts;     // -1 for the drain request
static int gFlushes;

// A receive that takes as long as the test wants: the next one signals `inside` and returns only
// once `release` is set (a frame-threaded decoder waiting for its threads while they warm up).
struct SlowCall {
    volatile LONG armed;
    HANDLE inside, release;
};
static SlowCall gSlowReceive;

static int ScriptedReceive(AVCodecContext*, AVFrame* frame) {
    if (InterlockedExchange(&gSlowReceive.armed, 0)) {
        SetEvent(gSlowReceive.inside);
        WaitForSingleObject(gSlowReceive.release, 10000);
    }
    if (gReceives.empty())
        return AVERROR(EAGAIN);
    ScriptedPicture p = gReceives.front();
    gReceives.pop_front();
    if (p.result != 0)
        return p.result;
    av_frame_unref(frame);
    frame->width = p.width;
    frame->height = p.height;
    frame->format = p.format;
    if (p.width > 0 && p.height > 0) {
        if (av_frame_get_buffer(frame, 0) < 0)
            return AVERROR(ENOMEM);
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(p.format);
        if (p.format == AV_PIX_FMT_BGRA) {
            for (int y = 0; y < p.height; y++)
                for (int x = 0; x < p.width; x++) {
                    uint8_t* px = frame->data[0] + y * frame->linesize[0] + x * 4;
                    px[0] = (uint8_t)(x + 1);
                    px[1] = (uint8_t)(y + 1);
                    px[2] = 0x40;
                    px[3] = 0;
                }
        } else {
            const uint8_t values[3] = {p.luma, p.cb, p.cr};
            for (int plane = 0; plane < 3 && frame->data[plane]; plane++) {
                int rows = plane == 0 ? p.height : AV_CEIL_RSHIFT(p.height, d->log2_chroma_h);
                memset(frame->data[plane], values[plane], (size_t)frame->linesize[plane] * rows);
            }
        }
        if (!isnan(p.matrixTurn)) {
            AVFrameSideData* side =
                av_frame_new_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
            av_display_rotation_set((int32_t*)side->data, p.matrixTurn);
        }
    }
    frame->best_effort_timestamp = p.pts;
    frame->sample_aspect_ratio = p.sar;
    frame->colorspace = p.colorspace;
    frame->color_range = p.range;
    return 0;
}

static int ScriptedSend(AVCodecContext*, const AVPacket* packet) {
    gSentPts.push_back(packet ? packet->pts : -1);
    if (!packet) {
        gReceives.insert(gReceives.end(), gOnDrain.begin(), gOnDrain.end());
        gOnDrain.clear();
    }
    if (gSendResults.empty())
        return 0;
    int r = gSendResults.front();
    gSendResults.pop_front();
    return r;
}

static void ScriptedFlush(AVCodecContext*) {
    gFlushes++;
}

static const VideoDecoderOps kScripted = {ScriptedReceive, ScriptedSend, ScriptedFlush};

static ScriptedPicture Picture(int64_t ptsMs, int width = 16, int height = 16,
                               AVPixelFormat format = AV_PIX_FMT_YUV420P, uint8_t luma = 235) {
    return ScriptedPicture{0, ptsMs, width, height, format, luma};
}
static ScriptedPicture Fails(int code) {
    return ScriptedPicture{code, 0, 0, 0, AV_PIX_FMT_NONE, 0};
}
static ScriptedPicture NeedsInput() {
    return Fails(AVERROR(EAGAIN));
}

static void QueuePacket(int64_t pts, bool key = true) {
    AVPacket* packet = av_packet_alloc();
    packet->pts = pts;
    if (key)
        packet->flags |= AV_PKT_FLAG_KEY;
    VideoQueuePush(packet);
}

static std::vector<int64_t> QueuedPts() {
    std::vector<int64_t> pts;
    for (VideoPacketNode* n = gVideo.head; n; n = n->next)
        pts.push_back(n->packet->pts);
    return pts;
}

static DWORD gTick;
static DWORD WINAPI ScriptedTick(void) {
    return gTick;
}

// Presentation on, nothing queued or pending, as right after an attach; the bitmap is kept. The
// tick count stands at 1000 until a test moves it.
static void FreshAttach() {
    gTick = 1000;
    gTickSource = ScriptedTick;
    gReceives.clear();
    gOnDrain.clear();
    gSendResults.clear();
    gSentPts.clear();
    VideoReset();
    gVideo.active = 1;
    gVideo.streamIndex = 0;
    gVideo.timeBase = AVRational{1, 1000};
    gVideo.startTime = 0.0;
    gVideo.frameDuration = 0.04;
    // The decoder as FFmpeg runs it: four frame threads, no reordering delay.
    gVideo.decoder->active_thread_type = FF_THREAD_FRAME;
    gVideo.decoder->thread_count = 4;
    gVideo.decoder->has_b_frames = 0;
    gVideo.containerSar = AVRational{0, 1};
    gVideo.streamSar = AVRational{0, 1};
    gVideo.streamRotation = 0;
    gVideo.resyncPending = 0;
    gVideo.newPicture = 0;
    gVideo.dropped = 0;
    gVideo.starved = 0;
    // The thread's answer to the reset, as its next turn gives it.
    EnterCriticalSection(&gVideo.decoderLock);
    VideoCatchUp(&kScripted);
    LeaveCriticalSection(&gVideo.decoderLock);
    gFlushes = 0;
}

class VideoPass : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        VideoInitLock();
        gVideo.threadStarted = 1;  // no real thread in this program
        gVideo.frame = av_frame_alloc();
        gVideo.decoder = avcodec_alloc_context3(NULL);
    }
    void SetUp() override {
        FreshAttach();
        EnterCriticalSection(&gVideo.decoderLock);  // as the thread holds it over a pass
    }
    void TearDown() override {
        LeaveCriticalSection(&gVideo.decoderLock);
    }
};

// Puts the picture at time t into the pass so that it is judged in the given step (1 to 8): the
// steps before it each feed one packet, the one right before receives the picture. In step 1 the
// picture was decoded by an earlier pass, when it was early, and converted ahead: it waits as the
// next picture.
static void JudgeInStep(int step, int64_t ptsMs) {
    for (int i = 0; i < step - 2; i++) {
        QueuePacket(100 + i);
        gReceives.push_back(NeedsInput());
    }
    if (step == 1) {
        gReceives.push_back(Picture(ptsMs));
        VideoRunPass(-100.0, &kScripted);  // an early picture: received, converted ahead
        ASSERT_TRUE(gVideo.next);
        ASSERT_FALSE(gVideo.picturePending);
        gSentPts.clear();
    } else {
        gReceives.push_back(Picture(ptsMs));
    }
}

// A picture is due up to kDueAhead (5 ms) before its time; late is more than 0.3 s behind. One
// that is not due yet is converted and waits as the next picture.
TEST_F(VideoPass, JudgingAgainstTheClock) {
    enum Outcome { kShown, kDropped, kWaits, kHeld };
    struct Case {
        int64_t ptsMs;
        int step;
        bool resync;
        Outcome expected;
    } cases[] = {
        {10000, 1, false, kShown},  {10005, 1, false, kShown},  {10006, 1, false, kWaits},
        {10050, 1, false, kWaits},  {10070, 7, false, kWaits},  {9710, 1, false, kShown},
        {10050, 3, false, kWaits},  {10006, 3, true, kWaits},
        {9710, 4, true, kShown},
        {9690, 1, false, kDropped}, {9690, 2, false, kDropped}, {9690, 5, false, kDropped},
        {9690, 6, false, kShown},   {9690, 7, false, kShown},   {9690, 8, false, kShown},
        // Converted ahead while a seek was resynchronising, it was past the target then: it
        // ends the black however late it has become.
        {9690, 1, true, kShown},
        {9690, 2, true, kHeld},     {9690, 6, true, kHeld},     {9690, 8, true, kHeld},
        {0, 3, false, kDropped},    {0, 6, false, kShown},
    };
    const char* names[] = {"shown", "dropped", "waits", "held"};
    for (const Case& c : cases) {
        std::string name = "picture " + std::to_string(c.ptsMs) + " ms judged in step " +
                           std::to_string(c.step) + (c.resync ? " while resyncing" : "") +
                           ", expected " + names[c.expected];
        FreshAttach();
        gVideo.resyncPending = c.resync;
        JudgeInStep(c.step, c.ptsMs);
        VideoPassResult pass = VideoRunPass(10.0, &kScripted);
        double t = c.ptsMs / 1000.0;
        switch (c.expected) {
        case kShown:
            EXPECT_EQ(pass.shownTime, t) << name;
            EXPECT_EQ(pass.dropped, 0) << name;
            EXPECT_FALSE(gVideo.picturePending) << name;
            EXPECT_TRUE(gVideo.newPicture) << name;
            EXPECT_FALSE(gVideo.resyncPending) << name;
            break;
        case kDropped:
            EXPECT_EQ(pass.shownTime, -1.0) << name;
            EXPECT_EQ(pass.dropped, 1) << name;
            EXPECT_FALSE(gVideo.picturePending) << name;
            EXPECT_FALSE(gVideo.newPicture) << name;
            EXPECT_EQ(gVideo.resyncPending, c.resync ? 1 : 0) << name;
            break;
        case kWaits:
            EXPECT_EQ(pass.shownTime, -1.0) << name;
            EXPECT_EQ(pass.dropped, 0) << name;
            EXPECT_FALSE(gVideo.picturePending) << name;
            ASSERT_TRUE(gVideo.next) << name << ": converted ahead";
            EXPECT_EQ(gVideo.next->time, t) << name;
            EXPECT_NE(gVideo.next, gVideo.shown) << name;
            EXPECT_FALSE(gVideo.newPicture) << name;
            EXPECT_EQ(pass.end, kPassEarly) << name;
            EXPECT_EQ(pass.dueTime, t) << name;
            EXPECT_EQ(gVideo.resyncPending, c.resync ? 1 : 0) << name;
            break;
        case kHeld:
            EXPECT_EQ(pass.shownTime, -1.0) << name;
            EXPECT_EQ(pass.dropped, 0) << name;
            EXPECT_FALSE(gVideo.picturePending) << name;
            EXPECT_TRUE(gVideo.heldPending) << name;
            EXPECT_EQ(gVideo.heldTime, t) << name;
            EXPECT_FALSE(gVideo.newPicture) << name;
            EXPECT_TRUE(gVideo.resyncPending) << name;
            break;
        }
        EXPECT_EQ(gVideo.count, 0) << name;
        EXPECT_EQ((int)gSentPts.size(), c.step > 2 ? c.step - 2 : 0) << name;
    }
}

TEST_F(VideoPass, LatePicturesWhileResyncingKeepOnlyTheNewest) {
    // Ten late pictures in a row, received and judged in turn, four per pass: each replaces the
    // one held before, which counts as dropped; the picture on time ends the resync and drops the
    // last one held.
    gVideo.resyncPending = 1;
    for (int i = 0; i < 10; i++)
        gReceives.push_back(Picture(1000 + i * 40));
    gReceives.push_back(Picture(9900));
    VideoPassResult first = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(first.dropped, 3);
    EXPECT_EQ(first.shownTime, -1.0);
    EXPECT_EQ(first.end, kPassOutOfSteps);
    EXPECT_TRUE(gVideo.resyncPending) << "a pass that runs out of steps stays resyncing";
    EXPECT_EQ(gVideo.heldTime, 1.12);
    VideoPassResult second = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(second.dropped, 4);
    VideoPassResult third = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(third.dropped, 3);
    EXPECT_EQ(third.shownTime, 9.9) << "the first picture on time ends the resync";
    EXPECT_FALSE(gVideo.resyncPending);
    EXPECT_FALSE(gVideo.heldPending);
    EXPECT_TRUE(gVideo.newPicture);
}

// After a seek into video that ended before the target, or into a sparse stream, no picture near
// the target ever comes: the newest one before it is shown once that is clear.
TEST_F(VideoPass, HeldPictureShownWhenNothingLaterComes) {
    enum Then { kEndOfInput, kPictureAfterTarget, kQuietWait, kPacketDuringWait };
    struct Case {
        const char* name;
        Then then;
        double shownAfterFirstPass;   // -1: nothing
        double shownAfterSecondPass;  // -1: nothing
    } cases[] = {
        {"the input ends", kEndOfInput, 5.04, -1.0},
        {"a picture past the target comes", kPictureAfterTarget, 5.04, -1.0},
        {"no packet comes for 100 ms", kQuietWait, -1.0, 5.04},
        {"a packet came 60 ms ago", kPacketDuringWait, -1.0, -1.0},
    };
    for (const Case& c : cases) {
        FreshAttach();
        gVideo.resyncPending = 1;
        gReceives = {Picture(5000), Picture(5040)};
        if (c.then == kEndOfInput) {
            gVideo.inputEnded = 1;
            gReceives.push_back(NeedsInput());
            gReceives.push_back(Fails(AVERROR_EOF));
        } else if (c.then == kPictureAfterTarget) {
            gReceives.push_back(Picture(12000));
        }
        VideoPassResult first = VideoRunPass(10.0, &kScripted);
        EXPECT_EQ(first.shownTime, c.shownAfterFirstPass) << c.name;
        gTick += c.then == kPacketDuringWait ? 50 : 100;
        if (c.then == kPacketDuringWait) {
            QueuePacket(5080);
            gTick += 60;
        }
        VideoPassResult second = VideoRunPass(10.0, &kScripted);
        EXPECT_EQ(second.shownTime, c.shownAfterSecondPass) << c.name;
        bool shown = c.shownAfterFirstPass > 0 || c.shownAfterSecondPass > 0;
        EXPECT_EQ(gVideo.newPicture, shown ? 1 : 0) << c.name;
        EXPECT_EQ(gVideo.resyncPending, shown ? 0 : 1) << c.name;
        EXPECT_EQ(gVideo.heldPending, shown ? 0 : 1) << c.name;
        EXPECT_EQ(first.dropped, 1) << c.name << ": 5.00 gave way to 5.04";
        if (c.then == kPictureAfterTarget) {
            EXPECT_EQ(first.end, kPassShown) << c.name;
            ASSERT_TRUE(gVideo.next) << c.name << ": 12.0 converted ahead by the second pass";
            EXPECT_EQ(gVideo.next->time, 12.0) << c.name;
            EXPECT_EQ(second.end, kPassEarly) << c.name;
            EXPECT_EQ(second.dueTime, 12.0) << c.name;
        }
    }
}

// A seek past the end of a video decoded with frame threads: the last pictures are still inside
// the decoder, so the newest one given out so far is not shown until the decoder is drained.
TEST_F(VideoPass, ResyncDrainsTheDecoderBeforeShowingWhatItHolds) {
    gVideo.resyncPending = 1;
    QueuePacket(5080);
    gReceives = {Picture(5000), Picture(5040)};
    gOnDrain = {Picture(5080), Fails(AVERROR_EOF)};
    VideoRunPass(10.0, &kScripted);
    gTick += 100;
    VideoPassResult waiting = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(waiting.shownTime, -1.0) << "5.08 may still come out of the decoder";
    EXPECT_EQ(gVideo.heldTime, 5.04);
    gTick += 400;
    VideoPassResult drained = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(gSentPts.back(), -1) << "drained";
    EXPECT_EQ(drained.shownTime, 5.08);
    EXPECT_FALSE(gVideo.resyncPending);
    VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(gFlushes, 1) << "flushed once it gave its end";
}

// A decoder that trails the clock after a seek (far from a keyframe, a large picture): the late
// pictures are decoded without pause and never converted, the newest held; half a second after
// the seek the newest picture in hand is shown and the black ends, and from there on late
// pictures are dropped in the first steps of a pass and shown in its last ones.
TEST_F(VideoPass, ResyncEndsHalfASecondAfterTheSeek) {
    gVideo.resyncPending = 1;
    int64_t pts = 2000;
    auto decoded = [&](int pictures) {  // late pictures ready in the decoder
        for (int i = 0; i < pictures; i++, pts += 40)
            gReceives.push_back(Picture(pts));
    };
    LONG converted = gVideo.timing.converted;
    for (int pass = 0; pass < 5; pass++) {
        decoded(4);
        VideoPassResult r = VideoRunPass(10.0, &kScripted);
        EXPECT_EQ(r.shownTime, -1.0) << "pass " << pass << ": black before the deadline";
        EXPECT_EQ(r.end, kPassOutOfSteps) << "pass " << pass << ": straight on, no wait";
        gTick += 90;
    }
    EXPECT_TRUE(gVideo.resyncPending);
    EXPECT_EQ(gVideo.timing.converted, converted) << "nothing converted before the target";
    EXPECT_TRUE(gVideo.heldPending);
    double newest = (pts - 40) / 1000.0;
    EXPECT_EQ(gVideo.heldTime, newest);
    gTick += 50;  // 500 ms after the seek
    VideoPassResult deadline = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(deadline.shownTime, newest) << "the newest picture in hand";
    EXPECT_FALSE(gVideo.resyncPending);
    EXPECT_TRUE(gVideo.newPicture);
    EXPECT_FALSE(gVideo.heldPending);
    EXPECT_EQ(gVideo.timing.converted, converted + 1);
    // As outside a seek: pictures judged in steps 2 and 4 are dropped, the one in step 6 shown.
    decoded(8);
    VideoPassResult after = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(after.dropped, 2);
    EXPECT_DOUBLE_EQ(after.shownTime, newest + 0.12);
}

// A seek past the end of a video on a busy machine. The seek brought all the video's packets, one
// keyframe and eleven after it; the decoder (four frame threads) keeps the last four pictures
// until more packets come, and the thread gets a pass only every quarter second, so the resync's
// half second passes with packets still queued and ends on an older picture. No packet comes
// after that: the pictures the decoder keeps are drained, and the last, 0.44, is shown and
// stays, however late. When a packet came after the resync (playback went on and then the
// packets stalled), late pictures are left for the packets to come, as in steady playback.
TEST_F(VideoPass, LastPictureOfAVideoThatEndedBeforeTheSeekTarget) {
    struct Case {
        const char* name;
        bool packetAfterResync;
        bool drained;
    } cases[] = {
        {"no packet after the resync: the video ended", false, true},
        {"a packet after the resync: left for the packets to come", true, false},
    };
    for (const Case& c : cases) {
        FreshAttach();
        gVideo.resyncPending = 1;
        for (int i = 0; i < 12; i++)
            QueuePacket(i * 40, i == 0);
        gReceives = {NeedsInput(), NeedsInput(), NeedsInput(), NeedsInput()};
        for (int i = 0; i < 8; i++)
            gReceives.insert(gReceives.end(), {Picture(i * 40), NeedsInput()});
        gOnDrain = {Picture(320), Picture(360), Picture(400), Picture(440), Fails(AVERROR_EOF)};
        LONG queuedWhenResyncEnded = -1;
        auto runPasses = [&](int passes) {
            for (int i = 0; i < passes; i++, gTick += 250) {
                double now = 3.0 + (gTick - 1000) / 1000.0;  // the clock runs from the target on
                bool resyncing = gVideo.resyncPending != 0;
                VideoRunPass(now, &kScripted);
                if (resyncing && !gVideo.resyncPending) {
                    queuedWhenResyncEnded = gVideo.count;
                    if (c.packetAfterResync)
                        QueuePacket(480, false);
                }
            }
        };
        runPasses(10);
        EXPECT_GT(queuedWhenResyncEnded, 0) << c.name << ": the resync ends before the queue";
        EXPECT_EQ(std::count(gSentPts.begin(), gSentPts.end(), -1), c.drained ? 1 : 0) << c.name;
        EXPECT_EQ(gFlushes, c.drained ? 1 : 0) << c.name;
        ASSERT_TRUE(gVideo.shown) << c.name;
        if (c.drained)
            EXPECT_EQ(gVideo.shown->time, 0.44) << c.name;
        else
            EXPECT_LT(gVideo.shown->time, 0.32) << c.name;
        // The audio ends seconds later: the last picture is shown, or stays.
        gVideo.inputEnded = 1;
        runPasses(2);
        EXPECT_EQ(gVideo.shown->time, 0.44) << c.name;
    }
}

// A decoder that holds pictures back (frame threads as FFmpeg runs them, or a reordering delay)
// keeps them until more packets come. When none has come for half a second (and at least one
// and a half pictures' time) while the input goes on, it is drained once its first held picture
// is due, then flushed; after that only a keyframe can start decoding again. A decoder that
// holds nothing back is never drained: it would wait for a keyframe for nothing.
TEST_F(VideoPass, StalledDecoderIsDrainedThenWaitsForAKeyframe) {
    struct Case {
        const char* name;
        double now;          // the clock for the second pass
        bool packetBetween;  // a packet came 100 ms before the second pass
        bool allOut;         // the decoder had given up every picture already
        int activeThreads;   // active_thread_type: what FFmpeg runs
        int asked;           // thread_type: what was asked
        int reorder;         // has_b_frames
        double frameDuration;
        DWORD quietMs;       // from the last packet to the second pass
        bool drained;
    } cases[] = {
        {"frame threads, stalled, first held picture due", 1.0, false, false, FF_THREAD_FRAME, FF_THREAD_FRAME, 0, 0.04, 500, true},
        {"stalled, held pictures far ahead", 0.5, false, false, FF_THREAD_FRAME, FF_THREAD_FRAME, 0, 0.04, 500, false},
        {"a packet came in between", 1.0, true, false, FF_THREAD_FRAME, FF_THREAD_FRAME, 0, 0.04, 500, false},
        {"nothing held back", 1.0, false, true, FF_THREAD_FRAME, FF_THREAD_FRAME, 0, 0.04, 500, false},
        {"held pictures already late: left for the next packets", 2.0, false, false, FF_THREAD_FRAME, FF_THREAD_FRAME, 0, 0.04, 500, false},
        {"slice threads with a reordering delay", 1.0, false, false, FF_THREAD_SLICE, FF_THREAD_SLICE, 2, 0.04, 500, true},
        {"slice threads, no reordering", 1.0, false, false, FF_THREAD_SLICE, FF_THREAD_SLICE, 0, 0.04, 500, false},
        {"frame threads asked for, slice threads run", 1.0, false, false, FF_THREAD_SLICE, FF_THREAD_FRAME | FF_THREAD_SLICE, 0, 0.04, 500, false},
        {"2 fps with reordering: half a second is the gap to the next picture", 1.0, false, false, 0, FF_THREAD_SLICE, 2, 0.5, 500, false},
        {"2 fps with reordering, a picture and a half without packets", 1.0, false, false, 0, FF_THREAD_SLICE, 2, 0.5, 750, true},
    };
    for (const Case& c : cases) {
        FreshAttach();
        gVideo.decoder->active_thread_type = c.activeThreads;
        gVideo.decoder->thread_type = c.asked;
        gVideo.decoder->has_b_frames = c.reorder;
        gVideo.frameDuration = c.frameDuration;
        QueuePacket(1000);
        QueuePacket(1040);
        gReceives = {NeedsInput(), NeedsInput()};
        if (c.allOut)
            gReceives.insert(gReceives.end(), {Picture(1000), Picture(1040)});
        gOnDrain = {Picture(1000), Picture(1040), Fails(AVERROR_EOF)};
        VideoPassResult first = VideoRunPass(-10.0, &kScripted);
        if (c.allOut) {  // both pictures came out and were converted ahead; drop them
            gVideo.next = NULL;
            VideoRunPass(-10.0, &kScripted);
            gVideo.next = NULL;
            first = VideoRunPass(-10.0, &kScripted);
        }
        EXPECT_EQ(first.end, kPassStarved) << c.name;
        gTick += c.quietMs - 100;
        if (c.packetBetween) {
            QueuePacket(1080);
            gReceives.push_back(NeedsInput());
        }
        gTick += 100;
        VideoPassResult second = VideoRunPass(c.now, &kScripted);
        bool drainSent = !gSentPts.empty() && gSentPts.back() == -1;
        EXPECT_EQ(drainSent, c.drained) << c.name;
        if (!c.drained) {
            EXPECT_EQ(second.end, kPassStarved) << c.name;
            continue;
        }
        EXPECT_EQ(second.shownTime, 1.0) << c.name;
        VideoPassResult third = VideoRunPass(1.04, &kScripted);
        EXPECT_EQ(third.shownTime, 1.04) << c.name;
        // The decoder's end after the drain: flushed, and packets before a keyframe are dropped.
        QueuePacket(1080, false);
        QueuePacket(1120, false);
        QueuePacket(1160, true);
        QueuePacket(1200, false);
        gSentPts.clear();
        gReceives = {Fails(AVERROR_EOF), NeedsInput(), NeedsInput()};
        VideoPassResult fourth = VideoRunPass(1.04, &kScripted);
        EXPECT_EQ(gFlushes, 1) << c.name;
        EXPECT_EQ(gSentPts, (std::vector<int64_t>{1160, 1200})) << c.name;
        EXPECT_EQ(fourth.end, kPassStarved) << c.name;
        EXPECT_EQ(gVideo.count, 0) << c.name;
    }
}

TEST_F(VideoPass, RefusedPacketGoesBackToTheHead) {
    for (int pts : {1, 2, 3})
        QueuePacket(pts);
    gSendResults = {AVERROR(EAGAIN)};
    VideoPassResult pass = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(gSentPts, (std::vector<int64_t>{1}));
    EXPECT_EQ(pass.count, 3);
    EXPECT_EQ(QueuedPts(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_FALSE(pass.starved);

    // The only packet refused: it is head and tail again, and a later push goes behind it.
    FreshAttach();
    QueuePacket(7);
    gSendResults = {AVERROR(EAGAIN)};
    VideoRunPass(10.0, &kScripted);
    QueuePacket(8);
    EXPECT_EQ(QueuedPts(), (std::vector<int64_t>{7, 8}));
    EXPECT_EQ(gVideo.tail->packet->pts, 8);
}

TEST_F(VideoPass, FailedPacketIsFreedAndDecodingGoesOn) {
    for (int pts : {1, 2, 3})
        QueuePacket(pts);
    gSendResults = {AVERROR_INVALIDDATA, 0};
    gReceives = {NeedsInput(), NeedsInput(), Picture(9950)};
    VideoPassResult pass = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(gSentPts, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(pass.shownTime, 9.95);
    EXPECT_EQ(QueuedPts(), (std::vector<int64_t>{3}));
}

TEST_F(VideoPass, DrainOncePerResetAndNoStarvationAfterTheEnd) {
    gVideo.inputEnded = 1;
    gReceives = {NeedsInput(), Picture(9990), Fails(AVERROR_EOF)};
    VideoPassResult first = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(gSentPts, (std::vector<int64_t>{-1}));
    EXPECT_EQ(first.shownTime, 9.99);
    VideoPassResult second = VideoRunPass(10.0, &kScripted);
    EXPECT_FALSE(second.starved);
    gReceives = {NeedsInput()};
    VideoPassResult third = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(gSentPts.size(), 1u) << "no second drain before a reset";
    EXPECT_TRUE(third.starved) << "a decoder asking for input again after its drain";

    // A reset (as a seek makes) and the end of input again: one more drain.
    VideoReset();
    gVideo.inputEnded = 1;
    gReceives = {NeedsInput(), Fails(AVERROR_EOF)};
    VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(gSentPts, (std::vector<int64_t>{-1, -1}));
}

static DWORD WINAPI TickTwo(void) {
    return 2;
}

TEST_F(VideoPass, StarvedPassesAreCounted) {
    gVideo.logTick = 1;  // past the first pass, so no line resets the counters here
    struct Case {
        const char* name;
        int packets;
        int inputEnded;
        int starved;
    } cases[] = {
        {"empty queue before the end", 0, 0, 1},
        {"a packet, then empty", 1, 0, 1},
        {"empty queue at the end: drains instead", 0, 1, 0},
    };
    for (const Case& c : cases) {
        FreshAttach();
        gVideo.inputEnded = c.inputEnded;
        for (int i = 0; i < c.packets; i++)
            QueuePacket(i);
        if (c.inputEnded)
            gReceives = {NeedsInput(), Fails(AVERROR_EOF)};
        TickSource saved = gTickSource;
        gTickSource = TickTwo;
        VideoPassResult pass = VideoRunPass(10.0, &kScripted);
        EXPECT_EQ(pass.starved, c.starved) << c.name;
        VideoBookKeeping(&pass, 10.0);
        VideoBookKeeping(&pass, 10.0);
        EXPECT_EQ(gVideo.starved, 2 * c.starved) << c.name;
        gTickSource = saved;
    }
}

TEST_F(VideoPass, PictureTimes) {
    struct Step {
        int64_t ptsMs;      // AV_NOPTS_VALUE: no timestamp
        double expected;    // pendingTime given to the picture
        double maxAfter;
    } steps[] = {
        {AV_NOPTS_VALUE, -0.96, -0.96},
        {AV_NOPTS_VALUE, -0.92, -0.92},
        {5000, 5.0, 5.0},
        {4000, 4.0, 5.0},  // going backwards keeps its own time
        {AV_NOPTS_VALUE, 5.04, 5.04},
    };
    int i = 0;
    for (const Step& s : steps) {
        gReceives.push_back(Picture(s.ptsMs));
        VideoRunPass(-1000.0, &kScripted);  // far behind: every picture waits, converted
        ASSERT_TRUE(gVideo.next) << "step " << i;
        EXPECT_DOUBLE_EQ(gVideo.next->time, s.expected) << "step " << i;
        EXPECT_DOUBLE_EQ(gVideo.maxPictureTime, s.maxAfter) << "step " << i;
        gVideo.next = NULL;
        i++;
    }
}

// The video thread converts into no picture a paint holds; at the end of presentation only the
// shown picture keeps its memory (and one a paint still holds).
TEST_F(VideoPass, PaintHoldsAndTheEndOfPresentation) {
    for (VideoPicture& p : gVideo.pictures)
        FreePicture(&p);
    gVideo.shown = NULL;
    for (int i = 0; i < 2; i++) {  // two pictures shown: two buffers made
        gReceives = {Picture(9800 + i * 100)};
        EXPECT_EQ(VideoRunPass(10.0, &kScripted).end, kPassShown);
    }
    VideoPicture* shown = gVideo.shown;
    VideoPicture* other = NULL;
    for (VideoPicture& p : gVideo.pictures)
        if (&p != shown && p.pixels)
            other = &p;
    ASSERT_TRUE(other);
    other->paintHolds = 1;  // a paint that took it before the last swap still stretches it
    gReceives = {Picture(10100)};
    VideoRunPass(10.0, &kScripted);  // converted ahead: into the third buffer
    ASSERT_TRUE(gVideo.next);
    EXPECT_NE(gVideo.next, other);
    EXPECT_NE(gVideo.next, shown);
    VideoPicture* next = gVideo.next;

    AVCodecContext* decoder = gVideo.decoder;
    LeaveCriticalSection(&gVideo.decoderLock);
    VideoQueueClear(NULL);
    EnterCriticalSection(&gVideo.decoderLock);
    EXPECT_TRUE(next->pixels) << "the clear leaves the buffers to the thread";
    VideoCatchUp(&kScripted);
    EXPECT_TRUE(shown->pixels) << "the shown picture stays";
    EXPECT_TRUE(other->pixels) << "held by a paint";
    EXPECT_FALSE(next->pixels) << "let go";
    EXPECT_FALSE(gVideo.next);
    EXPECT_EQ(gVideo.bitmapWidth, 16) << "VisGetSize still has the size";
    other->paintHolds = 0;
    gVideo.decoder = decoder;
}

// The playback clock counts from the start of the medium; a stream whose timestamps start later
// (a transport stream's at 1.4 s) has its pictures judged by the time since that start.
TEST_F(VideoPass, StartTimeComesOffThePictureTime) {
    enum Outcome { kShown, kDropped, kWaits };
    struct Case {
        double startTime;
        int64_t ptsMs;
        Outcome expected;
        double time;  // the picture's time against the clock at 10 s
    } cases[] = {
        {0.0, 10005, kShown, 10.005},  {1.4, 11405, kShown, 10.005},
        {1.4, 10050, kDropped, 8.65},  {1.4, 11500, kWaits, 10.1},
        {0.0, 11500, kWaits, 11.5},
    };
    const char* names[] = {"shown", "dropped", "waits"};
    for (const Case& c : cases) {
        std::string name = "picture " + std::to_string(c.ptsMs) + " ms with start time " +
                           std::to_string(c.startTime) + ", expected " + names[c.expected];
        FreshAttach();
        gVideo.startTime = c.startTime;
        gReceives.push_back(Picture(c.ptsMs));
        VideoPassResult pass = VideoRunPass(10.0, &kScripted);
        EXPECT_NEAR(gVideo.maxPictureTime, c.time, 1e-9) << name;
        switch (c.expected) {
        case kShown:
            EXPECT_NEAR(pass.shownTime, c.time, 1e-9) << name;
            EXPECT_TRUE(gVideo.newPicture) << name;
            break;
        case kDropped:
            EXPECT_EQ(pass.shownTime, -1.0) << name;
            EXPECT_EQ(pass.dropped, 1) << name;
            break;
        case kWaits:
            EXPECT_EQ(pass.shownTime, -1.0) << name;
            ASSERT_TRUE(gVideo.next) << name;
            EXPECT_NEAR(gVideo.next->time, c.time, 1e-9) << name;
            break;
        }
    }
}

// The shown picture's pixel at (x, y): blue, green, red.
static const unsigned char* ShownPixel(int x, int y) {
    return gVideo.shown->pixels + (size_t)y * gVideo.shown->stride + (size_t)x * 4;
}

// Every pixel of the shown picture is within 5 of grey level `level`; a description of the first
// that is not, empty when all are.
static std::string FlatPictureProblem(int level) {
    for (int y = 0; y < gVideo.shown->height; y++)
        for (int x = 0; x < gVideo.shown->width; x++) {
            const unsigned char* px = ShownPixel(x, y);
            for (int c = 0; c < 3; c++)
                if (abs(px[c] - level) > 5)
                    return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") channel " +
                           std::to_string(c) + " is " + std::to_string(px[c]);
        }
    return "";
}

TEST_F(VideoPass, PicturesAndScalerFollowThePicture) {
    // Start from no picture at all.
    for (VideoPicture& p : gVideo.pictures)
        FreePicture(&p);
    gVideo.shown = NULL;
    gVideo.bitmap = NULL;
    gVideo.bitmapWidth = gVideo.bitmapHeight = 0;

    // 30 pixels wide: the rows are 32 wide (128 bytes), and the picture's 30 are all converted.
    gReceives = {Picture(10000, 30, 16, AV_PIX_FMT_YUV420P, 235)};
    VideoRunPass(10.0, &kScripted);
    ASSERT_TRUE(gVideo.shown);
    ASSERT_TRUE(gVideo.bitmap);
    EXPECT_EQ(gVideo.bitmap, gVideo.shown->pixels);
    EXPECT_EQ(gVideo.bitmapWidth, 30);
    EXPECT_EQ(gVideo.bitmapHeight, 16);
    EXPECT_EQ(gVideo.shown->stride, 128);
    const BITMAPINFOHEADER& h = gVideo.shown->info.bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 32);
    EXPECT_EQ(h.biHeight, -16);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 32);
    EXPECT_EQ(h.biCompression, (DWORD)BI_RGB);
    EXPECT_EQ(h.biSizeImage, 0u);
    EXPECT_EQ(gVideo.scalerFormat, AV_PIX_FMT_YUV420P);
    // Studio-range white becomes full white, up to the last pixel of every row.
    EXPECT_EQ(FlatPictureProblem(255), "");

    // Same size, other pixel format: converted into another picture buffer (the shown one may be
    // in a paint), the scaler asked for again.
    VideoPicture* first = gVideo.shown;
    gReceives = {Picture(9990, 30, 16, AV_PIX_FMT_YUV444P, 16)};
    gVideo.newPicture = 0;
    VideoRunPass(10.0, &kScripted);
    EXPECT_NE(gVideo.shown, first);
    EXPECT_EQ(gVideo.scalerFormat, AV_PIX_FMT_YUV444P);
    EXPECT_TRUE(gVideo.newPicture);
    EXPECT_EQ(FlatPictureProblem(0), "") << "studio-range black";
    // Once each buffer holds a picture of this size, none is made again.
    gReceives = {Picture(9991, 30, 16, AV_PIX_FMT_YUV444P, 16)};
    VideoRunPass(10.0, &kScripted);
    unsigned char* made[kVideoPictures];
    for (int i = 0; i < kVideoPictures; i++)
        made[i] = gVideo.pictures[i].pixels;
    for (int n = 0; n < 4; n++) {
        gReceives = {Picture(9992 + n, 30, 16, AV_PIX_FMT_YUV444P, 16)};
        VideoRunPass(10.0, &kScripted);
        for (int i = 0; i < kVideoPictures; i++)
            EXPECT_EQ(gVideo.pictures[i].pixels, made[i]) << "picture " << n << ", buffer " << i;
    }

    // Another size: a buffer made for it.
    gReceives = {Picture(9980, 8, 6, AV_PIX_FMT_YUV444P, 235)};
    VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(gVideo.bitmapWidth, 8);
    EXPECT_EQ(gVideo.bitmapHeight, 6);
    EXPECT_EQ(gVideo.shown->info.bmiHeader.biHeight, -6);
    EXPECT_EQ(gVideo.shown->info.bmiHeader.biWidth, 16);
    EXPECT_EQ(gVideo.scalerWidth, 8);
    EXPECT_EQ(FlatPictureProblem(255), "");

    // A picture without a size counts as shown and converts nothing.
    gVideo.newPicture = 0;
    gVideo.resyncPending = 1;
    gReceives = {Picture(9970, 0, 0)};
    VideoPassResult pass = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(pass.shownTime, 9.97);
    EXPECT_FALSE(gVideo.newPicture);
    EXPECT_FALSE(gVideo.resyncPending);
    EXPECT_EQ(gVideo.bitmapWidth, 8);
}

// Pure green (0, 192, 0) in each matrix and range, as an encoder following the picture's own
// tags would store it; converted with the picture's matrix and range it comes back within a few
// levels (with BT.601 in place of BT.709 it would be about 14, 225, 6).
TEST_F(VideoPass, ColoursFollowThePictureMatrixAndRange) {
    struct Case {
        const char* name;
        AVColorSpace colorspace;
        AVColorRange range;
        AVPixelFormat format;
        double kr, kb;  // the matrix the encoder used
        bool full;
    } cases[] = {
        {"BT.709 limited", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV444P, 0.2126, 0.0722, false},
        {"BT.709 full", AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV444P, 0.2126, 0.0722, true},
        {"BT.601 limited", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV444P, 0.299, 0.114, false},
        {"BT.601 full", AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV444P, 0.299, 0.114, true},
        {"unspecified is BT.601", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV444P, 0.299, 0.114, false},
        {"BT.709 limited again", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV444P, 0.2126, 0.0722, false},
        {"JPEG format without a range is full", AVCOL_SPC_BT709, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ444P, 0.2126, 0.0722, true},
    };
    const double r = 0, g = 192 / 255.0, b = 0;
    for (const Case& c : cases) {
        double y = c.kr * r + (1 - c.kr - c.kb) * g + c.kb * b;
        double cb = (b - y) / (2 * (1 - c.kb)), cr = (r - y) / (2 * (1 - c.kr));
        double ys = c.full ? 255 : 219, yo = c.full ? 0 : 16, cs = c.full ? 255 : 224;
        ScriptedPicture p = Picture(10000, 16, 8, c.format, (uint8_t)lround(yo + ys * y));
        p.cb = (uint8_t)lround(128 + cs * cb);
        p.cr = (uint8_t)lround(128 + cs * cr);
        p.colorspace = c.colorspace;
        p.range = c.range;
        FreshAttach();
        gReceives = {p};
        VideoRunPass(10.0, &kScripted);
        ASSERT_TRUE(gVideo.newPicture) << c.name;
        const unsigned char* px = ShownPixel(15, 7);  // blue, green, red
        EXPECT_LE(abs(px[2] - 0), 3) << c.name << ": red " << (int)px[2];
        EXPECT_LE(abs(px[1] - 192), 3) << c.name << ": green " << (int)px[1];
        EXPECT_LE(abs(px[0] - 0), 3) << c.name << ": blue " << (int)px[0];
    }
}

// A display matrix turns the picture upright: its own, else the stream's. The bitmap (and so the
// size the host is told) is the turned picture; the aspect ratio turns with it.
TEST_F(VideoPass, PicturesAreTurnedByTheirDisplayMatrix) {
    struct Case {
        const char* name;
        double matrixTurn;  // the picture's matrix; NaN: none
        int streamRotation;
        int clockwise;      // the turn expected
    } cases[] = {
        {"no matrix", NAN, 0, 0},
        {"a quarter clockwise (a phone held upright)", 90, 0, 90},
        {"a quarter anticlockwise", -90, 0, 270},
        {"a half turn", 180, 0, 180},
        {"the stream's when the picture has none", NAN, 90, 90},
        {"the picture's before the stream's", 0, 270, 0},
    };
    const int w = 5, h = 3;
    for (const Case& c : cases) {
        FreshAttach();
        gVideo.streamRotation = c.streamRotation;
        ScriptedPicture p = Picture(10000, w, h, AV_PIX_FMT_BGRA);
        p.matrixTurn = c.matrixTurn;
        p.sar = AVRational{2, 1};
        gReceives = {p};
        VideoRunPass(10.0, &kScripted);
        bool sideways = c.clockwise == 90 || c.clockwise == 270;
        ASSERT_EQ(gVideo.bitmapWidth, sideways ? h : w) << c.name;
        ASSERT_EQ(gVideo.bitmapHeight, sideways ? w : h) << c.name;
        EXPECT_EQ(gVideo.shown->sar.num, sideways ? 1 : 2) << c.name;
        EXPECT_EQ(gVideo.shown->sar.den, sideways ? 2 : 1) << c.name;
        // Where each source pixel (x, y) must land.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int tx = x, ty = y;
                switch (c.clockwise) {
                case 90: tx = h - 1 - y; ty = x; break;
                case 180: tx = w - 1 - x; ty = h - 1 - y; break;
                case 270: tx = y; ty = w - 1 - x; break;
                }
                const unsigned char* px = ShownPixel(tx, ty);
                EXPECT_EQ(px[0], x + 1) << c.name << ": source (" << x << "," << y << ")";
                EXPECT_EQ(px[1], y + 1) << c.name << ": source (" << x << "," << y << ")";
            }
    }
}

TEST(VideoRotation, QuarterTurnsOfADisplayMatrix) {
    // av_display_rotation_set makes the matrix of a clockwise turn.
    struct Case {
        double matrixTurn;
        int clockwise;
    } cases[] = {{0, 0}, {90, 90}, {-90, 270}, {180, 180}, {-180, 180}, {270, 270}, {45, 0}, {89.7, 90}};
    for (const Case& c : cases) {
        int32_t matrix[9];
        av_display_rotation_set(matrix, c.matrixTurn);
        EXPECT_EQ(RotationOfDisplayMatrix(matrix), c.clockwise) << c.matrixTurn;
    }
    // What an MP4 written by a phone held upright carries: FFmpeg reads it as -90.
    int32_t phone[9] = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};
    EXPECT_EQ(av_display_rotation_get(phone), -90.0);
    EXPECT_EQ(RotationOfDisplayMatrix(phone), 90);
    int32_t flat[9] = {0};
    EXPECT_EQ(RotationOfDisplayMatrix(flat), 0) << "a matrix without a scale";
    EXPECT_EQ(RotationOfDisplayMatrix(NULL), 0);
}

// The container's aspect ratio wins over the bitstream's, as in FFmpeg's own guess.
TEST_F(VideoPass, ShownAspectPrefersTheContainer) {
    struct Case {
        const char* name;
        AVRational container, picture, stream, expected;
    } cases[] = {
        {"container over picture", {16, 9}, {1, 1}, {16, 9}, {16, 9}},
        {"picture when the container has none", {0, 1}, {4, 3}, {1, 1}, {4, 3}},
        {"codec parameters when neither has one", {0, 1}, {0, 1}, {8, 9}, {8, 9}},
        {"none at all", {0, 1}, {0, 1}, {0, 1}, {0, 1}},
        {"a container ratio with a zero part counts as none", {16, 0}, {4, 3}, {1, 1}, {4, 3}},
    };
    for (const Case& c : cases) {
        FreshAttach();
        gVideo.containerSar = c.container;
        gVideo.streamSar = c.stream;
        ScriptedPicture p = Picture(10000);
        p.sar = c.picture;
        gReceives = {p};
        VideoRunPass(10.0, &kScripted);
        EXPECT_EQ(gVideo.shown->sar.num, c.expected.num) << c.name;
        EXPECT_EQ(gVideo.shown->sar.den, c.expected.den) << c.name;
    }
}

TEST_F(VideoPass, CountersLineOnceASecond) {
    UseFreshTempFolder("vt");
    TickSource saved = gTickSource;
    gTickSource = ScriptedTick;
    gVideo.logTick = 0;
    last_shown = -1.0;
    memset(&gVideo.timing, 0, sizeof(gVideo.timing));

    gTick = 5000;
    VideoPassResult dropping = {-1.0, 3, 1, 2, kPassStarved, 0.0};
    VideoBookKeeping(&dropping, 9.5);  // the first pass only notes the tick
    EXPECT_EQ(gVideo.logTick, 5000u);
    gTick = 5999;
    VideoBookKeeping(&dropping, 9.6);
    VideoPassResult showingZero = {0.0, 0, 0, 2, kPassShown, 0.0};
    VideoBookKeeping(&showingZero, 9.7);
    EXPECT_EQ(last_shown, -1.0) << "a picture at time 0 leaves last_shown alone";
    VideoPassResult showing = {9.75, 0, 0, 2, kPassShown, 0.0};
    gTick = 6001;
    VideoBookKeeping(&showing, 10.0);
    EXPECT_EQ(gVideo.dropped, 0);
    EXPECT_EQ(gVideo.starved, 0);
    gTick = 6500;
    VideoBookKeeping(&dropping, 10.5);
    // Across the tick count's wrap.
    gVideo.logTick = 0xFFFFFF00u;
    gTick = 0x000002F0u;
    VideoBookKeeping(&showing, 11.0);
    gTickSource = saved;

    // Each with the figures since the attach, none here.
    const char* none = "vt: totals shown=0 due_to_shown_ms=0.0/0.0 convert_ms=0.00/0.00/0.00 paint_wait_ms=0.00";
    std::vector<std::string> expected = {
        "vt: q=2 starved=2 dropped=6 last_shown=9.75 clock=10.00", none,
        "vt: q=2 starved=1 dropped=3 last_shown=9.75 clock=11.00", none,
    };
    EXPECT_EQ(ReadLogLines(), expected);
}

// The figures of the "vt: totals" line from the values noted: medians and 99th percentiles to the
// bins' resolution (1 ms, 0.1 ms), the longest conversion and paint wait exact.
TEST(VideoTimingFigures, PercentilesAndTheirLine) {
    UseFreshTempFolder("totals");
    VideoTiming* t = (VideoTiming*)calloc(1, sizeof(VideoTiming));
    for (int i = 0; i < 50; i++)
        TimingNoteShown(t, -0.0031);
    for (int i = 0; i < 49; i++)
        TimingNoteShown(t, 0.0104);
    TimingNoteShown(t, 0.5);
    for (int i = 0; i < 99; i++)
        TimingNoteConversion(t, 1.23);
    TimingNoteConversion(t, 40.0);
    TimingNotePaintWait(t, 0.25);
    TimingNotePaintWait(t, 2.5);
    TimingNotePaintWait(t, 1.0);
    EXPECT_EQ(t->shown, 100);
    EXPECT_EQ(TimingDuePercentile(t, 0.5), -3.0);
    EXPECT_EQ(TimingDuePercentile(t, 0.99), 10.0);
    EXPECT_EQ(TimingDuePercentile(t, 1.0), 500.0);
    EXPECT_DOUBLE_EQ(TimingConvertPercentile(t, 0.5), 1.25);
    EXPECT_DOUBLE_EQ(TimingConvertPercentile(t, 0.99), 1.25);
    VideoLogTotals(t);
    TimingNoteShown(t, 30.0);    // far beyond the bins: counted in the last
    TimingNoteShown(t, -1.0);    // far ahead: counted in the first
    TimingNoteConversion(t, 500.0);
    EXPECT_EQ(TimingDuePercentile(t, 1.0), kDueLowestMs + kDueBins - 1.0);
    EXPECT_EQ(TimingDuePercentile(t, 0.0), kDueLowestMs);
    EXPECT_EQ(TimingConvertPercentile(t, 1.0), 500.0) << "the open last bin gives the longest";
    VideoTiming none = {};
    VideoLogTotals(&none);
    free(t);
    EXPECT_EQ(ReadLogLines(),
              (std::vector<std::string>{
                  "vt: totals shown=100 due_to_shown_ms=-3.0/10.0 convert_ms=1.25/1.25/40.00 paint_wait_ms=2.50",
                  "vt: totals shown=0 due_to_shown_ms=0.0/0.0 convert_ms=0.00/0.00/0.00 paint_wait_ms=0.00"}));
}

// Without the shared frame nothing can be decoded: the thread turns presentation off instead.
TEST(VideoThreadTurn, WithoutAFrameVideoStaysOff) {
    VideoInitLock();
    gVideo.threadStarted = 1;
    AVFrame* frame = gVideo.frame;
    gVideo.frame = NULL;
    gVideo.decoder = (AVCodecContext*)&gVideo;  // must never be used
    gVideo.active = 1;
    gVideo.streamIndex = 0;
    QueuePacket(1);
    QueuePacket(2);
    gVideo.resyncPending = 1;
    gReceives.clear();
    gReceives.push_back(Picture(0));
    VideoWait wait = VideoThreadTurn(&kScripted);
    EXPECT_EQ(wait.ms, 15u);
    EXPECT_TRUE(wait.forWork);
    EXPECT_EQ(gVideo.active, 0);
    EXPECT_EQ(gVideo.count, 0);
    EXPECT_EQ(gVideo.resyncPending, 0);
    EXPECT_EQ(gReceives.size(), 1u) << "the decoder was not asked";
    QueuePacket(3);
    EXPECT_EQ(gVideo.count, 0) << "pushes are refused";
    gVideo.frame = frame;
}

// A resync with nothing to decode waits for work like any other turn: no polling every
// millisecond while a seek landed where no picture comes.
TEST(VideoThreadTurn, WaitsForWorkWhileResyncingWithNothingToDo) {
    VideoInitLock();
    gVideo.threadStarted = 1;
    if (!gVideo.frame)
        gVideo.frame = av_frame_alloc();
    AVCodecContext* decoder = avcodec_alloc_context3(NULL);
    gVideo.decoder = decoder;
    FreshAttach();
    ClockSet(10.0);
    gVideo.resyncPending = 1;
    gReceives = {Picture(2000)};
    VideoWait wait = VideoThreadTurn(&kScripted);
    EXPECT_EQ(wait.ms, 15u) << "late picture held, no packets";
    EXPECT_TRUE(wait.forWork);
    EXPECT_TRUE(gVideo.resyncPending);
    gTick += 100;
    wait = VideoThreadTurn(&kScripted);
    EXPECT_FALSE(gVideo.resyncPending) << "100 ms without packets: the held picture shows";
    EXPECT_TRUE(gVideo.newPicture);
    EXPECT_TRUE(wait.forWork);
    gReceives = {Picture(10000)};
    wait = VideoThreadTurn(&kScripted);
    EXPECT_EQ(wait.ms, 0u) << "picture shown: straight on with the next";
    gVideo.active = 0;
    gReceives = {Picture(10000)};
    wait = VideoThreadTurn(&kScripted);
    EXPECT_EQ(wait.ms, 15u);
    EXPECT_EQ(gReceives.size(), 1u) << "presentation off: the decoder is left alone";
    gVideo.decoder = NULL;
    avcodec_free_context(&decoder);
}

TEST(VideoThreadTurn, WaitAfterEachKindOfPass) {
    struct Case {
        VideoPassEnd end;
        double due;
        bool clockRunning;
        DWORD ms;
        bool forWork;
    } cases[] = {
        {kPassShown, 0, true, 0, false},     {kPassOutOfSteps, 0, true, 0, false},
        {kPassEarly, 10.0123, true, 8, false},  // due 5 ms ahead of its time: 7.3 ms on, rounded up
        {kPassEarly, 10.0051, true, 1, false},  // any sleep at all is at least 1 ms
        {kPassEarly, 10.5, true, 15, false},    // never longer than 15 ms
        {kPassStarved, 0, true, 15, true},   {kPassIdle, 0, true, 15, true},
        // A paused host: a picture a hair from its time would otherwise be looked at every ms.
        {kPassEarly, 10.0051, false, 15, true},
        {kPassShown, 0, false, 0, false},       // work left is done at once
    };
    for (const Case& c : cases) {
        VideoPassResult pass = {-1.0, 0, 0, 0, c.end, c.due};
        VideoWait wait = VideoWaitAfterPass(&pass, 10.0, c.clockRunning);
        EXPECT_EQ(wait.ms, c.ms) << "end " << c.end << " due " << c.due << " running " << c.clockRunning;
        EXPECT_EQ(wait.forWork, c.forWork) << "end " << c.end << " running " << c.clockRunning;
    }
}

// The decoder's threads, by one rule on every architecture: frame threads where the pictures they
// hold back are no more than a second and their memory (two pictures each) fits what a 32-bit
// host can spare, slice threads otherwise (with dav1d's frame delay off).
TEST(VideoDecoderThreads, OneRuleForEveryArchitecture) {
    int all = av_cpu_count() + 1 < 16 ? av_cpu_count() + 1 : 16;
    auto most = [&](int n) { return n < all ? n : all; };
    const int kFrame = FF_THREAD_FRAME | FF_THREAD_SLICE, kSlice = FF_THREAD_SLICE;
    struct Case {
        const char* name;
        int width, height;
        AVPixelFormat format;
        AVRational rate;
        int threads;
        int type;
    } cases[] = {
        {"1080p60", 1920, 1080, AV_PIX_FMT_YUV420P, {60, 1}, most(7), kFrame},
        {"4K60 8-bit: 10 frame threads fit", 3840, 2160, AV_PIX_FMT_YUV420P, {60, 1}, most(10), kFrame},
        {"4K60 10-bit: 5 frame threads fit", 3840, 2160, AV_PIX_FMT_YUV420P10LE, {60, 1}, most(5), kFrame},
        {"8K30: 2 frame threads fit", 7680, 4320, AV_PIX_FMT_YUV420P, {30, 1}, most(2), kFrame},
        {"10-bit 8K30: not two frame threads", 7680, 4320, AV_PIX_FMT_YUV420P10LE, {30, 1}, most(16), kSlice},
        {"format not known yet: 8-bit 4:2:0", 3840, 2160, AV_PIX_FMT_NONE, {60, 1}, most(10), kFrame},
        {"slides every 4 s", 1280, 720, AV_PIX_FMT_YUV420P, {1, 4}, most(3), kSlice},
        {"no frame rate", 1280, 720, AV_PIX_FMT_YUV420P, {0, 0}, most(3), kSlice},
        {"small pictures: one thread", 320, 240, AV_PIX_FMT_YUV420P, {25, 1}, 1, kSlice},
    };
    for (const Case& c : cases) {
        AVStream stream = {};
        AVCodecParameters parameters = {};
        parameters.width = c.width;
        parameters.height = c.height;
        parameters.format = c.format;
        stream.codecpar = &parameters;
        stream.avg_frame_rate = c.rate;
        AVCodecContext* context = avcodec_alloc_context3(NULL);
        AVDictionary* options = NULL;
        ChooseVideoThreads(context, &stream, &options);
        EXPECT_EQ(context->thread_count, c.threads) << c.name;
        EXPECT_EQ(context->thread_type, c.type) << c.name;
        const AVDictionaryEntry* delay = av_dict_get(options, "max_frame_delay", NULL, 0);
        EXPECT_EQ(delay != NULL, c.type == kSlice) << c.name;
        av_dict_free(&options);
        avcodec_free_context(&context);
    }
}

// -- Requests while the thread is inside a slow decoder call: a turn of the thread runs on a
// thread of the test's, its decoder's next receive stands until the test lets it go.

static DWORD WINAPI OneTurn(void*) {
    VideoThreadTurn(&kScripted);
    return 0;
}

class SlowDecoderCall : public ::testing::Test {
protected:
    void SetUp() override {
        VideoInitLock();
        gVideo.threadStarted = 1;
        if (!gVideo.frame)
            gVideo.frame = av_frame_alloc();
        decoder = avcodec_alloc_context3(NULL);
        gVideo.decoder = decoder;
        FreshAttach();
        gSlowReceive.inside = CreateEventW(NULL, TRUE, FALSE, NULL);
        gSlowReceive.release = CreateEventW(NULL, TRUE, FALSE, NULL);
        ClockSet(10.0);
        // A picture up, as in the run of playback.
        gReceives = {Picture(9980)};
        VideoThreadTurn(&kScripted);
        shownBefore = gVideo.shown;
        EXPECT_TRUE(shownBefore);
        gVideo.newPicture = 0;  // painted
    }
    void TearDown() override {
        SetEvent(gSlowReceive.release);
        if (turn) {
            WaitForSingleObject(turn, 10000);
            CloseHandle(turn);
        }
        CloseHandle(gSlowReceive.inside);
        CloseHandle(gSlowReceive.release);
        gSlowReceive.armed = 0;
        gVideo.decoder = NULL;
        gVideo.threadHandle = NULL;
        avcodec_free_context(&decoder);  // NULL once handed over and freed
    }
    // Starts a turn whose first receive stands; true once the thread is inside it.
    bool TurnStandsInAReceive() {
        gSlowReceive.armed = 1;
        turn = CreateThread(NULL, 0, OneTurn, NULL, 0, NULL);
        return turn && WaitForSingleObject(gSlowReceive.inside, 10000) == WAIT_OBJECT_0;
    }
    // Lets the receive return; true once the turn has ended.
    bool TurnEnds() {
        SetEvent(gSlowReceive.release);
        bool ended = WaitForSingleObject(turn, 10000) == WAIT_OBJECT_0;
        CloseHandle(turn);
        turn = NULL;
        return ended;
    }
    // The receive has not returned yet.
    bool StillInside() {
        return WaitForSingleObject(turn, 0) == WAIT_TIMEOUT;
    }
    AVCodecContext* decoder = NULL;
    VideoPicture* shownBefore = NULL;
    HANDLE turn = NULL;
};

// A seek while the thread waits in its decoder: the seek's side returns at once, and the picture
// of the old place that the call then gives is never shown; the thread flushes its decoder at once
// and decodes the packets of the new place, which it took none of before.
TEST_F(SlowDecoderCall, SeekReturnsAtOnceAndNoOlderPictureIsShown) {
    QueuePacket(10000);
    gReceives = {Picture(10010)};  // due now, of the place left behind
    ASSERT_TRUE(TurnStandsInAReceive());
    // What Seek does: the reset, the resync, the landing's packet, the clock.
    VideoReset();
    EnterCriticalSection(&gVideo.lock);
    gVideo.resyncPending = 1;
    LeaveCriticalSection(&gVideo.lock);
    QueuePacket(20000);
    ClockSet(20.0);
    EXPECT_TRUE(StillInside()) << "the seek waited for the decoder call";
    ASSERT_TRUE(TurnEnds());
    EXPECT_EQ(gVideo.shown, shownBefore) << "a picture of the old place was shown";
    EXPECT_FALSE(gVideo.newPicture);
    EXPECT_TRUE(gVideo.resyncPending) << "the black of the seek ended early";
    EXPECT_FALSE(gVideo.picturePending);
    EXPECT_FALSE(gVideo.next);
    EXPECT_EQ(gFlushes, 1) << "flushed as soon as the call returned";
    EXPECT_EQ(gSentPts, std::vector<int64_t>{}) << "the new place's packet went to the old pass";
    EXPECT_EQ(QueuedPts(), std::vector<int64_t>{20000});

    // The next turn decodes the new place.
    gReceives = {NeedsInput(), Picture(20000)};
    VideoThreadTurn(&kScripted);
    EXPECT_EQ(gSentPts, std::vector<int64_t>{20000});
    ASSERT_TRUE(gVideo.shown);
    EXPECT_EQ(gVideo.shown->time, 20.0);
    EXPECT_TRUE(gVideo.newPicture);
    EXPECT_FALSE(gVideo.resyncPending);
}

// A packet the decoder refused just before a seek does not go back ahead of the new place's.
TEST_F(SlowDecoderCall, RefusedPacketOfTheOldPlaceIsDropped) {
    QueuePacket(10000);
    LONG generation = gVideo.generation;
    VideoPacketNode* node = VideoQueueTake(generation);
    ASSERT_TRUE(node);
    VideoReset();
    EXPECT_EQ(VideoQueueTake(generation), nullptr) << "taken across the reset";
    QueuePacket(20000);
    VideoQueuePutBack(node, generation);
    EXPECT_EQ(QueuedPts(), std::vector<int64_t>{20000});
}

// Close while the thread waits in the session's decoder (a frame-threaded one warming up): the
// decoder passes to the thread, Close returns at once and frees the rest of the session, and the
// thread frees the decoder when its call has returned. Presentation is off at once; the buffers
// but the shown one go when the thread catches up.
TEST_F(SlowDecoderCall, CloseLeavesTheDecoderInUseToTheThread) {
    gVideo.threadHandle = GetCurrentThread();  // a video thread runs
    QueuePacket(10000);
    gReceives = {Picture(10010)};
    MediaSession session = {};
    session.videoDecoder = decoder;
    ASSERT_TRUE(TurnStandsInAReceive());
    VideoQueueClear(&session);
    EXPECT_TRUE(StillInside()) << "Close waited for the decoder call";
    EXPECT_EQ(session.videoDecoder, nullptr) << "CloseMedia would free the decoder in use";
    EXPECT_EQ(gVideo.active, 0);
    EXPECT_EQ(gVideo.decoder, nullptr);
    EXPECT_EQ(gVideo.count, 0);
    ASSERT_TRUE(TurnEnds());
    EXPECT_EQ(gVideo.shown, shownBefore);
    EXPECT_FALSE(gVideo.newPicture);
    EXPECT_EQ(gVideo.retiredCount, 0) << "the handed-over decoder was not freed";
    EXPECT_EQ(gVideo.inUse, nullptr);
    EXPECT_EQ(gFlushes, 0) << "a closed presentation's decoder is not flushed";
    for (VideoPicture& p : gVideo.pictures) {
        if (&p != gVideo.shown) {
            EXPECT_FALSE(p.pixels) << "a picture buffer outlived the presentation";
        }
    }
    decoder = NULL;  // freed by the thread's turn
}

// Close between passes hands the decoder over too (its own threads may still be decoding); the
// thread's next turn frees it. Without a video thread Close frees it itself.
TEST_F(SlowDecoderCall, CloseBetweenPassesLeavesTheDecoderToTheThread) {
    MediaSession session = {};
    session.videoDecoder = decoder;
    VideoQueueClear(&session);
    EXPECT_EQ(session.videoDecoder, decoder) << "no video thread runs: Close frees it";

    gVideo.decoder = decoder;
    FreshAttach();
    gVideo.threadHandle = GetCurrentThread();
    VideoQueueClear(&session);
    EXPECT_EQ(session.videoDecoder, nullptr);
    EXPECT_EQ(gVideo.retiredCount, 1);
    VideoWait wait = VideoThreadTurn(&kScripted);
    EXPECT_EQ(gVideo.retiredCount, 0);
    EXPECT_TRUE(wait.forWork);
    decoder = NULL;
}
