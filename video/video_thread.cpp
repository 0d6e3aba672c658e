#include "video/video_thread.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavutil/opt.h>
}

#include "engine/clock.h"
#include "engine/log.h"
#include "video/video_state.h"

double last_shown = -1.0;

static const int kStepsPerPass = 8;
// Late pictures judged while more steps than this are left are dropped without conversion;
// after that one is shown anyway, so a decoder that falls behind still shows something.
static const int kLateDropStepsLeft = 2;

static int FfmpegReceiveFrame(AVCodecContext* decoder, AVFrame* frame) {
    return avcodec_receive_frame(decoder, frame);
}

static int FfmpegSendPacket(AVCodecContext* decoder, const AVPacket* packet) {
    return avcodec_send_packet(decoder, packet);
}

static void FfmpegFlush(AVCodecContext* decoder) {
    avcodec_flush_buffers(decoder);
}

const VideoDecoderOps kFfmpegDecoderOps = {FfmpegReceiveFrame, FfmpegSendPacket, FfmpegFlush};

// What the running pass works with, taken under the video lock at its start: the decoder (named
// in inUse meanwhile, so that Close leaves it to this thread) and the generation it belongs to.
// The video thread's alone.
struct PassTarget {
    AVCodecContext* decoder;
    LONG generation;
};
static PassTarget gPass;

// A reset, attach or clear came after the pass began: what it holds is of an older generation.
static bool Overtaken(void) {
    return gVideo.generation != gPass.generation;
}

// A timestamp of the attached stream in seconds on the session's clock; false when there is
// none to go by.
static bool StreamSeconds(int64_t timestamp, double* seconds) {
    // A zero denominator can only come from a broken stream; its times are not divided by it.
    if (timestamp == AV_NOPTS_VALUE || gVideo.timeBase.den == 0)
        return false;
    *seconds = (double)timestamp * gVideo.timeBase.num / gVideo.timeBase.den - gVideo.startTime;
    return true;
}

// Fixes the time of the picture just received into frame.
static void TimeReceivedPicture(void) {
    AVFrame* frame = gVideo.frame;
    double t;
    if (!StreamSeconds(frame->best_effort_timestamp, &t))
        t = gVideo.maxPictureTime + gVideo.frameDuration;
    if (t > gVideo.maxPictureTime)
        gVideo.maxPictureTime = t;
    gVideo.pendingTime = t;
    gVideo.pictureSar = frame->sample_aspect_ratio;
    gVideo.aheadRefused = 0;
}

// A picture buffer nobody reads: not shown, not the next, in no paint. Under the video lock.
static VideoPicture* PictureToConvertInto(void) {
    for (int i = 0; i < kVideoPictures; i++) {
        VideoPicture* p = &gVideo.pictures[i];
        if (p != gVideo.shown && p != gVideo.next && p->paintHolds == 0)
            return p;
    }
    return NULL;
}

// Converts frame into a free picture buffer, outside the video lock: no paint reads that buffer
// and none can start to, since a paint takes only the shown one. NULL when there was no buffer
// or nothing could be converted.
static VideoPicture* Convert(const AVFrame* frame, double t) {
    EnterCriticalSection(&gVideo.lock);
    VideoPicture* into = PictureToConvertInto();
    LeaveCriticalSection(&gVideo.lock);
    if (!into)
        return NULL;
    LARGE_INTEGER from, to;
    QueryPerformanceCounter(&from);
    bool converted = ConvertPicture(frame, t, gVideo.frameDuration, into);
    QueryPerformanceCounter(&to);
    if (!converted)
        return NULL;
    EnterCriticalSection(&gVideo.lock);
    TimingNoteConversion(&gVideo.timing, CounterMilliseconds(&from, &to));
    LeaveCriticalSection(&gVideo.lock);
    return into;
}

// Makes picture the shown one by a swap under the video lock, and ends a resync. A picture that
// could not be converted (NULL) still counts as shown: the clock has moved past it and a resync
// must not wait for a conversion that may never succeed.
static void MakeShown(VideoPicture* picture, double t, VideoPassResult* pass) {
    double at = ClockNow();
    EnterCriticalSection(&gVideo.lock);
    // A seek (or a close) since the pass began: the picture is of the place left behind, and the
    // black of the seek's resync stays until a picture of the new place.
    if (Overtaken()) {
        LeaveCriticalSection(&gVideo.lock);
        return;
    }
    if (picture) {
        gVideo.shown = picture;
        gVideo.bitmap = picture->pixels;
        gVideo.bitmapWidth = picture->width;
        gVideo.bitmapHeight = picture->height;
        gVideo.newPicture = 1;
        // A picture that ends a resync is late by design (the newest before the target); only
        // pictures shown in the run of playback tell how timely presentation is.
        if (!gVideo.resyncPending)
            TimingNoteShown(&gVideo.timing, at - t);
    }
    if (gVideo.next == picture)
        gVideo.next = NULL;
    if (gVideo.resyncPending) {
        gVideo.resyncEnded = 1;
        gVideo.resyncEndPushTick = gVideo.pushTick;
    }
    gVideo.resyncPending = 0;
    LeaveCriticalSection(&gVideo.lock);
    pass->shownTime = t;
}

static void LetPendingGo(void) {
    gVideo.picturePending = 0;
    av_frame_unref(gVideo.frame);  // the decoder's buffer goes back to it now
}

// The pending picture is shown now; anything held back through a resync is older and goes,
// dropped.
static void ShowPendingNow(VideoPassResult* pass) {
    if (gVideo.heldPending)
        pass->dropped++;
    VideoLetHeldPictureGo();
    MakeShown(Convert(gVideo.frame, gVideo.pendingTime), gVideo.pendingTime, pass);
    LetPendingGo();
}

static void ShowHeldPicture(VideoPassResult* pass) {
    MakeShown(Convert(gVideo.heldFrame, gVideo.heldTime), gVideo.heldTime, pass);
    VideoLetHeldPictureGo();
}

// Converts the pending picture, not due yet, so that it waits as the next one; false when that
// could not be done (it is then converted when due).
static bool ConvertPendingAhead(void) {
    VideoPicture* picture = Convert(gVideo.frame, gVideo.pendingTime);
    if (!picture) {
        gVideo.aheadRefused = 1;
        return false;
    }
    EnterCriticalSection(&gVideo.lock);
    gVideo.next = picture;
    LeaveCriticalSection(&gVideo.lock);
    LetPendingGo();
    return true;
}

static void DropNext(void) {
    EnterCriticalSection(&gVideo.lock);
    gVideo.next = NULL;
    LeaveCriticalSection(&gVideo.lock);
}

// A late picture during a resync replaces the one held so far, which counts as dropped.
static void HoldPendingPicture(VideoPassResult* pass) {
    if (!gVideo.heldFrame)
        gVideo.heldFrame = av_frame_alloc();
    if (gVideo.heldPending || !gVideo.heldFrame)
        pass->dropped++;
    gVideo.picturePending = 0;
    if (!gVideo.heldFrame) {
        av_frame_unref(gVideo.frame);
        return;
    }
    av_frame_unref(gVideo.heldFrame);
    av_frame_move_ref(gVideo.heldFrame, gVideo.frame);
    gVideo.heldTime = gVideo.pendingTime;
    gVideo.heldPending = 1;
}

// No packet came into the queue for at least ms milliseconds.
static bool QuietFor(DWORD ms) {
    return (DWORD)(gTickSource() - gVideo.pushTick) >= ms;
}

// Whether the decoder, as FFmpeg runs it, keeps pictures back until more packets come: frame
// threads keep one per thread, a reordering delay (has_b_frames, which the decoder may raise
// as it goes) the pictures that a later packet may still precede, and a decoder with threads of
// its own (libdav1d) a frame delay unless it was limited to one picture.
static bool DecoderHoldsPicturesBack(const AVCodecContext* decoder) {
    if ((decoder->active_thread_type & FF_THREAD_FRAME) || decoder->has_b_frames > 0)
        return true;
    const AVCodec* codec = decoder->codec;
    if (!codec || !(codec->capabilities & AV_CODEC_CAP_OTHER_THREADS) ||
        !(codec->capabilities & AV_CODEC_CAP_DELAY) || decoder->thread_count == 1)
        return false;
    int64_t delay = 0;
    return av_opt_get_int((void*)decoder, "max_frame_delay", AV_OPT_SEARCH_CHILDREN, &delay) < 0 ||
           delay != 1;
}

// Seconds of pictures the decoder may keep back before it hands them out: its reordering delay
// plus one picture per thread that runs pictures side by side. A generous bound: it only decides
// how early a stalled decoder is drained.
static double HoldBackSpan(const AVCodecContext* decoder) {
    int pictures = decoder->has_b_frames > 0 ? decoder->has_b_frames : 0;
    bool sideBySide = (decoder->active_thread_type & FF_THREAD_FRAME) ||
                      (decoder->codec && (decoder->codec->capabilities & AV_CODEC_CAP_OTHER_THREADS));
    pictures += sideBySide && decoder->thread_count > 1 ? decoder->thread_count : 1;
    return pictures * gVideo.frameDuration;
}

static DWORD StallMs(void) {
    double ms = gVideo.frameDuration * 1500.0;
    return ms > kStallMs && ms < 60000.0 ? (DWORD)ms : kStallMs;
}

// The decoder got packets whose pictures have not all come out, and can be drained for them.
static bool MayHoldPicturesBack(void) {
    return !gVideo.inputEnded && !gVideo.drainSent && !gVideo.stallDrained &&
           gVideo.fedTime > gVideo.maxPictureTime && DecoderHoldsPicturesBack(gPass.decoder);
}

// The last resync ended and no packet came since: what the decoder holds is the end of what the
// seek brought. On a busy machine the resync's time bound can pass before the decoder is through
// those packets; when they were the last of the video, nothing else will ever push its last
// pictures out.
static bool NoPacketSinceResync(void) {
    return gVideo.resyncEnded && gVideo.pushTick == gVideo.resyncEndPushTick;
}

// The packets stopped coming while the decoder still holds pictures back and the first of them
// is due: the decoder must give them up without waiting for more input. In steady playback only
// when they would be shown: pictures already late are left for the packets to come, which a
// drain would make wait for a keyframe.
static bool StalledWithPicturesHeldBack(double now) {
    return MayHoldPicturesBack() &&
           gVideo.fedTime - HoldBackSpan(gPass.decoder) <= now + kDueAhead &&
           (gVideo.resyncPending || gVideo.fedTime >= now - kLateLimit || NoPacketSinceResync()) &&
           QuietFor(StallMs());
}

// The decoder ran out of packets while it holds pictures back, or is being drained for them:
// they are newer than any picture in hand, and come with the drain (below).
static bool NewerPicturesToCome(void) {
    return gVideo.stallDrained || (gVideo.count == 0 && MayHoldPicturesBack());
}

enum FeedResult { kFed, kRefused, kNothingToFeed, kOvertakenWhileFeeding };

// Takes the decoder's next input from the queue, or drains it once at the end of input. The
// packet is sent with only the decoder lock held: pushes go on meanwhile.
static FeedResult FeedDecoder(const VideoDecoderOps* ops) {
    while (VideoPacketNode* node = VideoQueueTake(gPass.generation)) {
        bool key = (node->packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (gVideo.needKeyframe && !key) {
            // A flushed decoder has nothing to refer to before the next keyframe.
            av_packet_free(&node->packet);
            free(node);
            continue;
        }
        int64_t timestamp = node->packet->pts != AV_NOPTS_VALUE ? node->packet->pts
                                                                : node->packet->dts;
        int sent = ops->sendPacket(gPass.decoder, node->packet);
        if (sent == AVERROR(EAGAIN)) {
            // The decoder is full; the packet goes first again once a picture has come out.
            VideoQueuePutBack(node, gPass.generation);
            return kRefused;
        }
        // An error is the packet's alone: decoding goes on with the next one.
        double t;
        if (sent >= 0 && StreamSeconds(timestamp, &t) && t > gVideo.fedTime)
            gVideo.fedTime = t;
        if (key)
            gVideo.needKeyframe = 0;
        av_packet_free(&node->packet);
        free(node);
        return kFed;
    }
    // The queue's packets (and its end flag) are a newer generation's.
    if (Overtaken())
        return kOvertakenWhileFeeding;
    if (gVideo.inputEnded && !gVideo.drainSent) {
        gVideo.drainSent = 1;
        ops->sendPacket(gPass.decoder, NULL);
        return kFed;
    }
    return kNothingToFeed;
}

void VideoCatchUp(const VideoDecoderOps* ops) {
    AVCodecContext* retired[sizeof(gVideo.retired) / sizeof(gVideo.retired[0])];
    int retiredCount = 0;
    VideoPicture* unused[kVideoPictures];
    int unusedCount = 0;
    EnterCriticalSection(&gVideo.lock);
    LONG generation = gVideo.generation;
    bool behind = generation != gVideo.caughtUp;
    bool on = gVideo.active != 0;
    AVCodecContext* decoder = gVideo.decoder;
    if (behind) {
        // A picture converted ahead belongs to the position left behind.
        gVideo.next = NULL;
        // Only the shown picture outlives the presentation (its size for VisGetSize, its pixels
        // for the next session until that one's first picture): the others are let go, so that a
        // 32-bit host does not keep the room of three large pictures after a video. None that a
        // paint holds: a paint takes only the shown one, which only this thread changes.
        if (!on)
            for (VideoPicture& p : gVideo.pictures)
                if (&p != gVideo.shown && p.paintHolds == 0 && p.pixels)
                    unused[unusedCount++] = &p;
    }
    // A pass that used one of them is over: the caller holds the decoder lock.
    for (LONG i = 0; i < gVideo.retiredCount; i++)
        retired[retiredCount++] = gVideo.retired[i];
    gVideo.retiredCount = 0;
    LeaveCriticalSection(&gVideo.lock);
    if (behind) {
        gVideo.picturePending = 0;
        if (gVideo.frame)
            av_frame_unref(gVideo.frame);
        VideoLetHeldPictureGo();
        gVideo.drainSent = 0;
        gVideo.stallDrained = 0;
        gVideo.resyncEnded = 0;
        gVideo.needKeyframe = 0;
        gVideo.aheadRefused = 0;
        gVideo.fedTime = kNoPictureTime;
        gVideo.maxPictureTime = -1.0;
        // With frame threads a flush waits for every picture in the works: here, on this thread,
        // and not in the seek.
        if (on && decoder)
            ops->flush(decoder);
        for (int i = 0; i < unusedCount; i++)
            FreePicture(unused[i]);
        if (!on)
            FreePicture(&gVideo.turnPicture);
        gVideo.caughtUp = generation;
    }
    // The frames above let go of their buffers first; the decoder's pools outlive it anyway.
    for (int i = 0; i < retiredCount; i++)
        avcodec_free_context(&retired[i]);
}

VideoPassResult VideoRunPass(double now, const VideoDecoderOps* ops) {
    VideoPassResult pass = {-1.0, 0, 0, 0, kPassOutOfSteps, 0.0};
    VideoCatchUp(ops);
    EnterCriticalSection(&gVideo.lock);
    gPass.generation = gVideo.generation;
    // A request that came after the catch-up is caught up with first.
    bool current = gPass.generation == gVideo.caughtUp;
    gPass.decoder = gVideo.active && current ? gVideo.decoder : NULL;
    gVideo.inUse = gPass.decoder;
    LeaveCriticalSection(&gVideo.lock);
    if (!gPass.decoder) {
        pass.end = current ? kPassIdle : kPassOvertaken;
        pass.count = gVideo.count;
        return pass;
    }
    // Half a second after a seek the newest picture there is ends the black, target or not.
    bool resyncOver = gVideo.resyncPending &&
                      (DWORD)(gTickSource() - gVideo.resetTick) >= kResyncLongestMs;
    int stepsLeft = kStepsPerPass;
    while (stepsLeft > 0) {
        // Never more than one decoder call between a request and the answer to it.
        if (Overtaken()) {
            pass.end = kPassOvertaken;
            break;
        }
        stepsLeft--;
        // next is written by this thread alone (under both locks): read without the video lock.
        if (gVideo.next) {
            double t = gVideo.next->time;
            if (t <= now + kDueAhead) {
                if (t < now - kLateLimit && stepsLeft > kLateDropStepsLeft &&
                    !gVideo.resyncPending) {
                    // Converted in time but not shown in time (the thread was held up): a later
                    // picture may still be on time.
                    DropNext();
                    pass.dropped++;
                    continue;
                }
                MakeShown(gVideo.next, t, &pass);
                pass.end = kPassShown;
                break;
            }
            if (gVideo.picturePending) {
                pass.end = kPassEarly;
                pass.dueTime = t;
                break;
            }
            // The picture after it is decoded meanwhile (below).
        } else if (resyncOver && gVideo.heldPending && !gVideo.picturePending &&
                   !NewerPicturesToCome()) {
            ShowHeldPicture(&pass);
            pass.end = kPassShown;
            break;
        } else if (gVideo.picturePending) {
            double t = gVideo.pendingTime;
            if (resyncOver && !NewerPicturesToCome()) {
                ShowPendingNow(&pass);  // the newest the decoder has given
                pass.end = kPassShown;
                break;
            }
            if (t < now - kLateLimit) {
                // What a drain gives may end in late pictures only: the newest of them is kept
                // for the decoder's end, as through a resync.
                if (gVideo.resyncPending || gVideo.stallDrained || gVideo.drainSent) {
                    HoldPendingPicture(&pass);
                    continue;
                }
                if (stepsLeft > kLateDropStepsLeft) {
                    pass.dropped++;
                    LetPendingGo();
                    continue;
                }
            } else if (t > now + kDueAhead) {
                // A resync that meets a picture past the target has seen every one before it:
                // the newest of those is the one due now.
                if (gVideo.heldPending) {
                    if (gVideo.resyncPending) {
                        ShowHeldPicture(&pass);
                        pass.end = kPassShown;
                        break;
                    }
                    // Kept from a drain in case it was the last; a newer one comes in time.
                    pass.dropped++;
                    VideoLetHeldPictureGo();
                }
                if (!gVideo.aheadRefused && ConvertPendingAhead())
                    continue;
                pass.end = kPassEarly;
                pass.dueTime = t;
                break;
            }
            ShowPendingNow(&pass);
            pass.end = kPassShown;
            break;
        }
        int received = ops->receiveFrame(gPass.decoder, gVideo.frame);
        if (Overtaken()) {
            pass.end = kPassOvertaken;
            break;
        }
        if (received >= 0) {
            TimeReceivedPicture();
            gVideo.picturePending = 1;
            continue;
        }
        if (received == AVERROR(EAGAIN)) {
            FeedResult fed = FeedDecoder(ops);
            if (fed == kFed)
                continue;
            if (fed == kRefused) {
                pass.end = kPassIdle;
                break;
            }
            if (fed == kOvertakenWhileFeeding) {
                pass.end = kPassOvertaken;
                break;
            }
            if (StalledWithPicturesHeldBack(now)) {
                gVideo.stallDrained = 1;
                ops->sendPacket(gPass.decoder, NULL);
                continue;
            }
            // Nothing more before the target came in for a while: the video ended there, or its
            // next picture lies further on. A decoder that may still hold newer pictures back is
            // drained first (above).
            if (gVideo.resyncPending && gVideo.heldPending && !MayHoldPicturesBack() &&
                QuietFor(kQuietMs))
                ShowHeldPicture(&pass);
            pass.starved = 1;
            pass.end = kPassStarved;
            break;
        }
        if (received == AVERROR_EOF && gVideo.stallDrained) {
            // Everything held back is out; the decoder takes packets again once flushed.
            ops->flush(gPass.decoder);
            gVideo.stallDrained = 0;
            gVideo.needKeyframe = 1;
            gVideo.fedTime = kNoPictureTime;
            // The newest late picture it gave is the newest there is until a keyframe comes.
            if (gVideo.heldPending) {
                ShowHeldPicture(&pass);
                pass.end = kPassShown;
                break;
            }
            continue;
        }
        // The end after the drain, or a decoding error: the next pass asks again. At the end,
        // the picture held through a resync or the drain is the last there is.
        if (received == AVERROR_EOF && gVideo.heldPending)
            ShowHeldPicture(&pass);
        pass.end = kPassIdle;
        break;
    }
    // With a converted picture waiting, the thread has work at its time whatever the queue holds.
    if (gVideo.next && (pass.end == kPassStarved || pass.end == kPassIdle)) {
        pass.end = kPassEarly;
        pass.starved = 0;
        pass.dueTime = gVideo.next->time;
    }
    EnterCriticalSection(&gVideo.lock);
    gVideo.inUse = NULL;
    LeaveCriticalSection(&gVideo.lock);
    pass.count = gVideo.count;
    return pass;
}

static const char kTotalsLine[] =
    "vt: totals shown=%ld due_to_shown_ms=%.1f/%.1f convert_ms=%.2f/%.2f/%.2f paint_wait_ms=%.2f";

void VideoLogTotals(const VideoTiming* timing) {
    LogLine(kTotalsLine, (long)timing->shown, TimingDuePercentile(timing, 0.5),
            TimingDuePercentile(timing, 0.99), TimingConvertPercentile(timing, 0.5),
            TimingConvertPercentile(timing, 0.99), timing->convertMaxMs, timing->paintWaitMaxMs);
}

void VideoBookKeeping(const VideoPassResult* pass, double now) {
    if (pass->shownTime > 0)
        last_shown = pass->shownTime;
    if (pass->starved)
        gVideo.starved++;
    gVideo.dropped += pass->dropped;
    DWORD tick = gTickSource();
    if (gVideo.logTick == 0) {
        gVideo.logTick = tick;
        return;
    }
    if ((DWORD)(tick - gVideo.logTick) > 999) {
        gVideo.logTick = tick;
        LogLine("vt: q=%d starved=%d dropped=%d last_shown=%.2f clock=%.2f", pass->count,
                gVideo.starved, gVideo.dropped, last_shown, now);
        gVideo.dropped = 0;
        gVideo.starved = 0;
        // A copy, so that the figures are worked out and written with no lock held.
        VideoTiming* totals = (VideoTiming*)malloc(sizeof(VideoTiming));
        if (totals) {
            EnterCriticalSection(&gVideo.lock);
            *totals = gVideo.timing;
            LeaveCriticalSection(&gVideo.lock);
            VideoLogTotals(totals);
            free(totals);
        }
    }
}

VideoWait VideoWaitAfterPass(const VideoPassResult* pass, double now, bool clockRunning) {
    switch (pass->end) {
    case kPassOutOfSteps:
    case kPassShown:
    case kPassOvertaken:
        return VideoWait{0, false};
    case kPassEarly: {
        // A standing clock makes no picture due: the thread waits for work or the next look.
        if (!clockRunning)
            break;
        // Wake when the picture becomes due.
        double ms = ceil((pass->dueTime - kDueAhead - now) * 1000.0);
        DWORD wait = ms < 1.0 ? 1 : ms > kLongestWaitMs ? kLongestWaitMs : (DWORD)ms;
        return VideoWait{wait, false};
    }
    case kPassStarved:
    case kPassIdle:
        break;
    }
    return VideoWait{kLongestWaitMs, true};
}

VideoWait VideoThreadTurn(const VideoDecoderOps* ops) {
    const VideoWait idle = {kLongestWaitMs, true};
    // FFmpeg's decoding threads log outside any pass; a count they left is written from here.
    LogFlushStaleRepeats();
    if (!gVideo.frame && (gVideo.active || gVideo.resyncPending))
        VideoQueueClear(NULL);
    // Read as words; caughtUp is this thread's own.
    bool requests = gVideo.generation != gVideo.caughtUp || gVideo.retiredCount != 0;
    if (!requests && (!gVideo.frame || !gVideo.active || !gVideo.decoder))
        return idle;
    double now = ClockNow();
    LogHold hold;
    LogHoldBegin(&hold);
    EnterCriticalSection(&gVideo.decoderLock);
    VideoCatchUp(ops);
    if (!gVideo.frame || !gVideo.active || !gVideo.decoder) {
        LeaveCriticalSection(&gVideo.decoderLock);
        LogHoldEnd(&hold);
        return idle;
    }
    VideoPassResult pass = VideoRunPass(now, ops);
    // A request that ended the pass is answered now, not a wait later: the seek's new place is
    // decoded at once, and a decoder that Close handed over is freed as soon as no pass uses it.
    VideoCatchUp(ops);
    LeaveCriticalSection(&gVideo.decoderLock);
    LogHoldEnd(&hold);
    VideoBookKeeping(&pass, now);
    // Read as a word: a start or stop just after it is seen at the next turn.
    return VideoWaitAfterPass(&pass, now, gVideo.clock.stopped == 0);
}

DWORD WINAPI VideoThread(void* unused) {
    (void)unused;
    for (;;) {
        VideoWait wait = VideoThreadTurn(&kFfmpegDecoderOps);
        if (wait.forWork && gVideo.wake)
            WaitForSingleObject(gVideo.wake, wait.ms);
        else
            Sleep(wait.ms);
    }
}

void StartVideoThread(void) {
    if (InterlockedExchange(&gVideo.threadStarted, 1) != 0)
        return;
    EnterCriticalSection(&gVideo.lock);
    gVideo.clock.seconds = 0.0;
    gVideo.clock.tick = gTickSource();
    LeaveCriticalSection(&gVideo.lock);

    // The thread is never stopped, so it keeps the module that holds its code loaded for the
    // rest of the process; the reference is released only when the thread could not be made.
    HMODULE self = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       (LPCWSTR)(void*)&VideoThread, &self);
    DWORD id = 0;
    HANDLE thread = CreateThread(NULL, 0, VideoThread, NULL, 0, &id);
    if (!thread) {
        if (self)
            FreeLibrary(self);
        return;
    }
    EnterCriticalSection(&gVideo.lock);
    gVideo.threadId = id;
    gVideo.threadHandle = thread;
    LeaveCriticalSection(&gVideo.lock);
}
