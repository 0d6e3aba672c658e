// The video thread's pass on a scripted decoder and a clock value handed in: when pictures are
// shown, wait or are dropped, how packets feed the decoder, the drain, the counters and their log
// line, the bitmap and scaler, and the thread's behaviour without a picture frame.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "engine/clock.h"
#include "test_support.h"
#include "video/video_state.h"
#include "video/video_thread.h"

// -- The scripted decoder. Each receive takes the next entry; an exhausted script asks for input.
struct ScriptedPicture {
    int result;       // 0: a picture as described below; otherwise returned as it is
    int64_t pts;      // in milliseconds (the time base is 1/1000); AV_NOPTS_VALUE allowed
    int width, height;
    AVPixelFormat format;
    uint8_t luma;     // the picture is one flat grey of this luma
};
static std::deque<ScriptedPicture> gReceives;
static std::deque<int> gSendResults;      // exhausted: accepted
static std::vector<int64_t> gSentPts;     // -1 for the drain request

static int ScriptedReceive(AVCodecContext*, AVFrame* frame) {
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
        for (int plane = 0; plane < 4 && frame->data[plane]; plane++) {
            int rows = plane == 0 ? p.height : AV_CEIL_RSHIFT(p.height, d->log2_chroma_h);
            memset(frame->data[plane], plane == 0 ? p.luma : 128, (size_t)frame->linesize[plane] * rows);
        }
    }
    frame->best_effort_timestamp = p.pts;
    frame->sample_aspect_ratio = AVRational{1, 1};
    return 0;
}

static int ScriptedSend(AVCodecContext*, const AVPacket* packet) {
    gSentPts.push_back(packet ? packet->pts : -1);
    if (gSendResults.empty())
        return 0;
    int r = gSendResults.front();
    gSendResults.pop_front();
    return r;
}

static const VideoDecoderOps kScripted = {ScriptedReceive, ScriptedSend};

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

static void QueuePacket(int64_t pts) {
    AVPacket* packet = av_packet_alloc();
    packet->pts = pts;
    VideoQueuePush(packet);
}

static std::vector<int64_t> QueuedPts() {
    std::vector<int64_t> pts;
    for (VideoPacketNode* n = gVideo.head; n; n = n->next)
        pts.push_back(n->packet->pts);
    return pts;
}

// Presentation on, nothing queued or pending, as right after an attach; the bitmap is kept.
static void FreshAttach() {
    gReceives.clear();
    gSendResults.clear();
    gSentPts.clear();
    AVCodecContext* decoder = gVideo.decoder;
    gVideo.decoder = NULL;  // the dummy context was never opened, so it can't be flushed
    VideoReset();
    gVideo.decoder = decoder;
    gVideo.active = 1;
    gVideo.streamIndex = 0;
    gVideo.timeBase = AVRational{1, 1000};
    gVideo.startTime = 0.0;
    gVideo.frameDuration = 0.04;
    gVideo.resyncPending = 0;
    gVideo.newPicture = 0;
    gVideo.dropped = 0;
    gVideo.starved = 0;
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
        EnterCriticalSection(&gVideo.lock);
    }
    void TearDown() override {
        LeaveCriticalSection(&gVideo.lock);
    }
};

// Puts the picture at time t into the pass so that it is judged in the given step (1 to 8): the
// steps before it each feed one packet, the one right before receives the picture.
static void JudgeInStep(int step, int64_t ptsMs) {
    for (int i = 0; i < step - 2; i++) {
        QueuePacket(100 + i);
        gReceives.push_back(NeedsInput());
    }
    if (step == 1) {
        gReceives.push_back(Picture(ptsMs));
        VideoRunPass(-100.0, &kScripted);  // an early picture: received, left pending
        ASSERT_TRUE(gVideo.picturePending);
        gSentPts.clear();
    } else {
        gReceives.push_back(Picture(ptsMs));
    }
}

TEST_F(VideoPass, JudgingAgainstTheClock) {
    enum Outcome { kShown, kDropped, kWaits };
    struct Case {
        int64_t ptsMs;
        int step;
        bool resync;
        Outcome expected;
    } cases[] = {
        {10050, 1, false, kShown},  {10060, 1, false, kShown},  {10070, 1, false, kWaits},
        {10070, 7, false, kWaits},  {9710, 1, false, kShown},   {9710, 4, true, kShown},
        {9690, 1, false, kDropped}, {9690, 2, false, kDropped}, {9690, 5, false, kDropped},
        {9690, 6, false, kShown},   {9690, 7, false, kShown},   {9690, 8, false, kShown},
        {9690, 1, true, kDropped},  {9690, 6, true, kDropped},  {9690, 8, true, kDropped},
        {0, 3, false, kDropped},    {0, 6, false, kShown},
    };
    const char* names[] = {"shown", "dropped", "waits"};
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
            EXPECT_TRUE(gVideo.picturePending) << name;
            EXPECT_EQ(gVideo.pendingTime, t) << name;
            EXPECT_FALSE(gVideo.newPicture) << name;
            break;
        }
        EXPECT_EQ(gVideo.count, 0) << name;
        EXPECT_EQ((int)gSentPts.size(), c.step > 2 ? c.step - 2 : 0) << name;
    }
}

TEST_F(VideoPass, EveryLatePictureDroppedWhileResyncing) {
    // Eight late pictures in a row: received and judged in turn, four per pass.
    gVideo.resyncPending = 1;
    for (int i = 0; i < 10; i++)
        gReceives.push_back(Picture(1000 + i * 40));
    gReceives.push_back(Picture(9900));
    VideoPassResult first = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(first.dropped, 4);
    EXPECT_EQ(first.shownTime, -1.0);
    EXPECT_TRUE(gVideo.resyncPending) << "a pass that runs out of steps stays resyncing";
    VideoPassResult second = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(second.dropped, 4);
    VideoPassResult third = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(third.dropped, 2);
    EXPECT_EQ(third.shownTime, 9.9) << "the first picture on time ends the resync";
    EXPECT_FALSE(gVideo.resyncPending);
    EXPECT_TRUE(gVideo.newPicture);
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
    AVCodecContext* decoder = gVideo.decoder;
    gVideo.decoder = NULL;
    VideoReset();
    gVideo.decoder = decoder;
    gVideo.inputEnded = 1;
    gReceives = {NeedsInput(), Fails(AVERROR_EOF)};
    VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(gSentPts, (std::vector<int64_t>{-1, -1}));
}

static DWORD gTick;
static DWORD WINAPI ScriptedTick(void) {
    return gTick;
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
        VideoRunPass(-1000.0, &kScripted);  // far behind: every picture waits
        EXPECT_TRUE(gVideo.picturePending) << "step " << i;
        EXPECT_DOUBLE_EQ(gVideo.pendingTime, s.expected) << "step " << i;
        EXPECT_DOUBLE_EQ(gVideo.maxPictureTime, s.maxAfter) << "step " << i;
        gVideo.picturePending = 0;
        i++;
    }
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
        {0.0, 10050, kShown, 10.05},   {1.4, 11450, kShown, 10.05},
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
            EXPECT_TRUE(gVideo.picturePending) << name;
            EXPECT_NEAR(gVideo.pendingTime, c.time, 1e-9) << name;
            break;
        }
    }
}

TEST_F(VideoPass, BitmapAndScalerFollowThePicture) {
    // Start from no bitmap at all.
    free(gVideo.bitmap);
    gVideo.bitmap = NULL;
    gVideo.bitmapWidth = gVideo.bitmapHeight = 0;

    gReceives = {Picture(10000, 32, 16, AV_PIX_FMT_YUV420P, 235)};
    VideoRunPass(10.0, &kScripted);
    ASSERT_TRUE(gVideo.bitmap);
    EXPECT_EQ(gVideo.bitmapWidth, 32);
    EXPECT_EQ(gVideo.bitmapHeight, 16);
    const BITMAPINFOHEADER& h = gVideo.bitmapInfo.bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 32);
    EXPECT_EQ(h.biHeight, -16);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 32);
    EXPECT_EQ(h.biCompression, (DWORD)BI_RGB);
    EXPECT_EQ(h.biSizeImage, 0u);
    EXPECT_EQ(gVideo.scalerFormat, AV_PIX_FMT_YUV420P);
    // Studio-range white becomes full white; the last pixel proves the whole picture was done.
    const unsigned char* last = gVideo.bitmap + (32 * 16 - 1) * 4;
    EXPECT_GE(last[0], 250);
    EXPECT_GE(last[1], 250);
    EXPECT_GE(last[2], 250);

    // Same size, other pixel format: the bitmap stays, the scaler is asked for again.
    unsigned char* before = gVideo.bitmap;
    gReceives = {Picture(10010, 32, 16, AV_PIX_FMT_YUV444P, 16)};
    gVideo.newPicture = 0;
    VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(gVideo.bitmap, before);
    EXPECT_EQ(gVideo.scalerFormat, AV_PIX_FMT_YUV444P);
    EXPECT_TRUE(gVideo.newPicture);
    EXPECT_LE(gVideo.bitmap[0], 5) << "studio-range black";

    // Another size: bitmap re-made for it.
    gReceives = {Picture(10020, 8, 6, AV_PIX_FMT_YUV444P, 235)};
    VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(gVideo.bitmapWidth, 8);
    EXPECT_EQ(gVideo.bitmapHeight, 6);
    EXPECT_EQ(gVideo.bitmapInfo.bmiHeader.biHeight, -6);
    EXPECT_EQ(gVideo.scalerWidth, 8);
    EXPECT_GE(gVideo.bitmap[(8 * 6 - 1) * 4], 250);

    // A picture without a size counts as shown and converts nothing.
    gVideo.newPicture = 0;
    gVideo.resyncPending = 1;
    gReceives = {Picture(10030, 0, 0)};
    VideoPassResult pass = VideoRunPass(10.0, &kScripted);
    EXPECT_EQ(pass.shownTime, 10.03);
    EXPECT_FALSE(gVideo.newPicture);
    EXPECT_FALSE(gVideo.resyncPending);
    EXPECT_EQ(gVideo.bitmapWidth, 8);
}

TEST_F(VideoPass, CountersLineOnceASecond) {
    UseFreshTempFolder("vt");
    TickSource saved = gTickSource;
    gTickSource = ScriptedTick;
    gVideo.logTick = 0;
    last_shown = -1.0;

    gTick = 5000;
    VideoPassResult dropping = {-1.0, 3, 1, 2};
    VideoBookKeeping(&dropping, 9.5);  // the first pass only notes the tick
    EXPECT_EQ(gVideo.logTick, 5000u);
    gTick = 5999;
    VideoBookKeeping(&dropping, 9.6);
    VideoPassResult showingZero = {0.0, 0, 0, 2};
    VideoBookKeeping(&showingZero, 9.7);
    EXPECT_EQ(last_shown, -1.0) << "a picture at time 0 leaves last_shown alone";
    VideoPassResult showing = {9.75, 0, 0, 2};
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

    std::vector<std::string> expected = {
        "vt: q=2 starved=2 dropped=6 last_shown=9.75 clock=10.00",
        "vt: q=2 starved=1 dropped=3 last_shown=9.75 clock=11.00",
    };
    EXPECT_EQ(ReadLogLines(), expected);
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
    EXPECT_EQ(VideoThreadTurn(&kScripted), 15u);
    EXPECT_EQ(gVideo.active, 0);
    EXPECT_EQ(gVideo.count, 0);
    EXPECT_EQ(gVideo.resyncPending, 0);
    EXPECT_EQ(gReceives.size(), 1u) << "the decoder was not asked";
    QueuePacket(3);
    EXPECT_EQ(gVideo.count, 0) << "pushes are refused";
    gVideo.frame = frame;
}

TEST(VideoThreadTurn, SleepsShortWhileResyncing) {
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
    EXPECT_EQ(VideoThreadTurn(&kScripted), 1u) << "late picture dropped, still resyncing";
    gReceives = {Picture(10000)};
    EXPECT_EQ(VideoThreadTurn(&kScripted), 15u) << "picture shown, resync over";
    gVideo.active = 0;
    gReceives = {Picture(10000)};
    EXPECT_EQ(VideoThreadTurn(&kScripted), 15u);
    EXPECT_EQ(gReceives.size(), 1u) << "presentation off: the decoder is left alone";
    gVideo.decoder = NULL;
    avcodec_free_context(&decoder);
}
