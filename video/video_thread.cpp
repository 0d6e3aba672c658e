#include "video/video_thread.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "engine/clock.h"
#include "engine/log.h"
#include "video/video_state.h"

double last_shown = -1.0;

// A picture further behind the clock than this is late.
static const double kLateLimit = 0.3;
static const int kStepsPerPass = 8;
// Late pictures judged while more steps than this are left are dropped without conversion;
// after that one is shown anyway, so a decoder that falls behind still shows something.
static const int kLateDropStepsLeft = 2;
// Quarter turns are made in square tiles of this many pixels, so reads and writes both stay
// within a few cache lines.
static const int kTurnTile = 32;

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

// A timestamp of the attached stream in seconds on the session's clock; false when there is
// none to go by.
static bool StreamSeconds(int64_t timestamp, double* seconds) {
    // A zero denominator can only come from a broken stream; its times are not divided by it.
    if (timestamp == AV_NOPTS_VALUE || gVideo.timeBase.den == 0)
        return false;
    *seconds = (double)timestamp * gVideo.timeBase.num / gVideo.timeBase.den - gVideo.startTime;
    return true;
}

// Fixes the time of the picture just received into frame; under the video lock.
static void TimeReceivedPicture(void) {
    AVFrame* frame = gVideo.frame;
    double t;
    if (!StreamSeconds(frame->best_effort_timestamp, &t))
        t = gVideo.maxPictureTime + gVideo.frameDuration;
    if (t > gVideo.maxPictureTime)
        gVideo.maxPictureTime = t;
    gVideo.pendingTime = t;
    gVideo.pictureSar = frame->sample_aspect_ratio;
}

static void DescribeBitmap(int width, int height) {
    memset(&gVideo.bitmapInfo, 0, sizeof(gVideo.bitmapInfo));
    BITMAPINFOHEADER* header = &gVideo.bitmapInfo.bmiHeader;
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = width;
    header->biHeight = -height;  // top-down: the first row is the top row
    header->biPlanes = 1;
    header->biBitCount = 32;
    header->biCompression = BI_RGB;
}

// Bytes of a width x height picture of 32-bit pixels; 0 when that does not fit a size_t.
static size_t PictureBytes(int width, int height) {
    uint64_t bytes = (uint64_t)width * (uint64_t)height * 4;
    return bytes > SIZE_MAX ? 0 : (size_t)bytes;
}

// Makes bitmap fit a width x height picture, zero-filled when re-made; false when there is none.
static bool FitBitmap(int width, int height) {
    if (gVideo.bitmap && gVideo.bitmapWidth == width && gVideo.bitmapHeight == height)
        return true;
    free(gVideo.bitmap);
    gVideo.bitmap = NULL;
    DescribeBitmap(width, height);
    // The size is stored even when the allocation fails, so the next picture tries again only
    // because bitmap is NULL, and a 32-bit size_t is never overflowed.
    gVideo.bitmapWidth = width;
    gVideo.bitmapHeight = height;
    size_t bytes = PictureBytes(width, height);
    gVideo.bitmap = bytes ? (unsigned char*)calloc(1, bytes) : NULL;
    return gVideo.bitmap != NULL;
}

// Pictures that say they are full range: by their range, or by a pixel format that is full range
// by definition (FFmpeg's older JPEG formats, whose pictures often leave the range unsaid).
static int FullRange(const AVFrame* frame) {
    switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return 1;
    default:
        return frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    }
}

// A scaler for the picture's size and format that converts with its colour matrix and range
// (an unspecified matrix is BT.601, as FFmpeg assumes). The colours are set again whenever they
// change; the context is made again only for another size or format.
static bool FitScaler(const AVFrame* frame) {
    int width = frame->width, height = frame->height, format = frame->format;
    int colorspace = frame->colorspace, range = FullRange(frame);
    if (!gVideo.scaler || gVideo.scalerWidth != width || gVideo.scalerHeight != height ||
        gVideo.scalerFormat != format) {
        if (gVideo.scaler)
            sws_freeContext(gVideo.scaler);
        gVideo.scaler = sws_getContext(width, height, (AVPixelFormat)format, width, height,
                                       AV_PIX_FMT_BGRA, SWS_BILINEAR, NULL, NULL, NULL);
        gVideo.scalerWidth = width;
        gVideo.scalerHeight = height;
        gVideo.scalerFormat = format;
        gVideo.scalerColorspace = -1;  // a new context converts with its defaults until set
    }
    if (!gVideo.scaler)
        return false;
    if (gVideo.scalerColorspace != colorspace || gVideo.scalerRange != range) {
        // sws_getCoefficients takes FFmpeg's colour space numbers and answers BT.601 for any
        // it has no table of; the output is full-range RGB.
        sws_setColorspaceDetails(gVideo.scaler, sws_getCoefficients(colorspace), range,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        gVideo.scalerColorspace = colorspace;
        gVideo.scalerRange = range;
    }
    return true;
}

// Clockwise degrees the picture is turned by to be upright: its own display matrix, else the
// stream's.
static int PictureRotation(const AVFrame* frame) {
    const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    if (side && side->size >= 9 * sizeof(int32_t))
        return RotationOfDisplayMatrix((const int32_t*)side->data);
    return gVideo.streamRotation;
}

// Turns a width x height picture of 32-bit pixels by 90 or 270 degrees clockwise into to, which
// is height pixels wide.
static void TurnQuarter(const uint32_t* from, int width, int height, int degrees, uint32_t* to) {
    for (int y0 = 0; y0 < height; y0 += kTurnTile)
        for (int x0 = 0; x0 < width; x0 += kTurnTile) {
            int y1 = y0 + kTurnTile < height ? y0 + kTurnTile : height;
            int x1 = x0 + kTurnTile < width ? x0 + kTurnTile : width;
            for (int y = y0; y < y1; y++)
                for (int x = x0; x < x1; x++) {
                    // Clockwise the top-left corner goes to the top right, anticlockwise to the
                    // bottom left.
                    size_t at = degrees == 90 ? (size_t)x * height + (height - 1 - y)
                                              : (size_t)(width - 1 - x) * height + y;
                    to[at] = from[(size_t)y * width + x];
                }
        }
}

static void TurnHalf(uint32_t* pixels, size_t count) {
    for (size_t i = 0, j = count - 1; i < j; i++, j--) {
        uint32_t p = pixels[i];
        pixels[i] = pixels[j];
        pixels[j] = p;
    }
}

// Room for the unturned picture; false when it can't be had.
static bool FitTurnBuffer(size_t bytes) {
    if (gVideo.turnBufferBytes >= bytes)
        return true;
    unsigned char* grown = (unsigned char*)realloc(gVideo.turnBuffer, bytes);
    if (!grown)
        return false;
    gVideo.turnBuffer = grown;
    gVideo.turnBufferBytes = bytes;
    return true;
}

static bool ValidRatio(AVRational r) {
    return r.num > 0 && r.den > 0;
}

// The sample aspect ratio of the shown pixels: the container's when it gives one, else the
// picture's, else the codec parameters' (av_guess_sample_aspect_ratio's order); a quarter turn
// swaps its terms.
static AVRational ShownSar(const AVFrame* frame, bool sideways) {
    AVRational sar = AVRational{0, 1};
    if (ValidRatio(gVideo.containerSar))
        sar = gVideo.containerSar;
    else if (ValidRatio(frame->sample_aspect_ratio))
        sar = frame->sample_aspect_ratio;
    else if (ValidRatio(gVideo.streamSar))
        sar = gVideo.streamSar;
    if (sideways && ValidRatio(sar))
        sar = AVRational{sar.den, sar.num};
    return sar;
}

// Converts frame into the bitmap, upright, and marks it new; takes the video lock for it, as the
// painting callback reads the bitmap under it. A picture that can't be converted still counts as
// shown: the clock has moved past it and a resync must not wait for a conversion that may never
// succeed.
static void ShowPicture(const AVFrame* frame, double t, VideoPassResult* pass) {
    EnterCriticalSection(&gVideo.lock);
    int width = frame->width, height = frame->height;
    if (width > 0 && height > 0) {
        int turn = PictureRotation(frame);
        bool sideways = turn == 90 || turn == 270;
        int shownWidth = sideways ? height : width, shownHeight = sideways ? width : height;
        if (FitBitmap(shownWidth, shownHeight) && FitScaler(frame) &&
            (!sideways || FitTurnBuffer(PictureBytes(width, height)))) {
            uint8_t* target = sideways ? gVideo.turnBuffer : gVideo.bitmap;
            uint8_t* planes[4] = {target, NULL, NULL, NULL};
            int strides[4] = {width * 4, 0, 0, 0};
            sws_scale(gVideo.scaler, frame->data, frame->linesize, 0, height, planes, strides);
            if (sideways)
                TurnQuarter((const uint32_t*)target, width, height, turn, (uint32_t*)gVideo.bitmap);
            else if (turn == 180)
                TurnHalf((uint32_t*)gVideo.bitmap, (size_t)width * height);
            gVideo.shownSar = ShownSar(frame, sideways);
            gVideo.newPicture = 1;
        }
    }
    gVideo.resyncPending = 0;
    LeaveCriticalSection(&gVideo.lock);
    pass->shownTime = t;
}

// The pending picture is shown; anything held back through a resync is older and goes, dropped.
static void ShowPendingPicture(VideoPassResult* pass) {
    if (gVideo.heldPending)
        pass->dropped++;
    ShowPicture(gVideo.frame, gVideo.pendingTime, pass);
    gVideo.picturePending = 0;
    VideoLetHeldPictureGo();
}

static void ShowHeldPicture(VideoPassResult* pass) {
    ShowPicture(gVideo.heldFrame, gVideo.heldTime, pass);
    VideoLetHeldPictureGo();
}

// A late picture during a resync replaces the one held so far, which counts as dropped.
static void HoldPendingPicture(VideoPassResult* pass) {
    if (!gVideo.heldFrame)
        gVideo.heldFrame = av_frame_alloc();
    if (gVideo.heldPending || !gVideo.heldFrame)
        pass->dropped++;
    gVideo.picturePending = 0;
    if (!gVideo.heldFrame)
        return;
    av_frame_unref(gVideo.heldFrame);
    av_frame_move_ref(gVideo.heldFrame, gVideo.frame);
    gVideo.heldTime = gVideo.pendingTime;
    gVideo.heldPending = 1;
}

// No packet came into the queue for at least ms milliseconds.
static bool QuietFor(DWORD ms) {
    return (DWORD)(gTickSource() - gVideo.pushTick) >= ms;
}

// The decoder got packets whose pictures have not all come out, and can be drained for them.
static bool MayHoldPicturesBack(void) {
    return gVideo.drainWhenStalled && !gVideo.inputEnded && !gVideo.drainSent &&
           !gVideo.stallDrained && gVideo.fedTime > gVideo.maxPictureTime;
}

// The packets stopped coming while the decoder still holds pictures back and the first of them
// is due: the decoder must give them up without waiting for more input. Outside a resync only
// when they would be shown: pictures already late are left for the packets to come.
static bool StalledWithPicturesHeldBack(double now) {
    return MayHoldPicturesBack() &&
           gVideo.fedTime - gVideo.holdBackSpan <= now + kDueAhead &&
           (gVideo.resyncPending || gVideo.fedTime >= now - kLateLimit) && QuietFor(kStallMs);
}

enum FeedResult { kFed, kRefused, kNothingToFeed };

// Takes the decoder's next input from the queue, or drains it once at the end of input. The
// packet is sent with only the decoder lock held: pushes go on meanwhile.
static FeedResult FeedDecoder(const VideoDecoderOps* ops) {
    while (VideoPacketNode* node = VideoQueueTake()) {
        bool key = (node->packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (gVideo.needKeyframe && !key) {
            // A flushed decoder has nothing to refer to before the next keyframe.
            av_packet_free(&node->packet);
            free(node);
            continue;
        }
        int64_t timestamp = node->packet->pts != AV_NOPTS_VALUE ? node->packet->pts
                                                                : node->packet->dts;
        int sent = ops->sendPacket(gVideo.decoder, node->packet);
        if (sent == AVERROR(EAGAIN)) {
            // The decoder is full; the packet goes first again once a picture has come out.
            VideoQueuePutBack(node);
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
    if (gVideo.inputEnded && !gVideo.drainSent) {
        gVideo.drainSent = 1;
        ops->sendPacket(gVideo.decoder, NULL);
        return kFed;
    }
    return kNothingToFeed;
}

VideoPassResult VideoRunPass(double now, const VideoDecoderOps* ops) {
    VideoPassResult pass = {-1.0, 0, 0, 0, kPassOutOfSteps, 0.0};
    int stepsLeft = kStepsPerPass;
    while (stepsLeft > 0) {
        stepsLeft--;
        if (gVideo.picturePending) {
            double t = gVideo.pendingTime;
            if (t > now + kDueAhead) {
                // A resync that meets a picture past the target has seen every one before it:
                // the newest of those is the one due now.
                if (gVideo.resyncPending && gVideo.heldPending)
                    ShowHeldPicture(&pass);
                pass.end = kPassEarly;
                pass.dueTime = t;
                break;
            }
            if (t < now - kLateLimit) {
                if (gVideo.resyncPending) {
                    HoldPendingPicture(&pass);
                    continue;
                }
                if (stepsLeft > kLateDropStepsLeft) {
                    pass.dropped++;
                    gVideo.picturePending = 0;
                    continue;
                }
            }
            ShowPendingPicture(&pass);
            pass.end = kPassShown;
            break;
        }
        int received = ops->receiveFrame(gVideo.decoder, gVideo.frame);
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
            if (StalledWithPicturesHeldBack(now)) {
                gVideo.stallDrained = 1;
                ops->sendPacket(gVideo.decoder, NULL);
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
            ops->flush(gVideo.decoder);
            gVideo.stallDrained = 0;
            gVideo.needKeyframe = 1;
            gVideo.fedTime = kNoPictureTime;
            continue;
        }
        // The end after the drain, or a decoding error: the next pass asks again. At the end,
        // the picture held through a resync is the last there is.
        if (received == AVERROR_EOF && gVideo.resyncPending && gVideo.heldPending)
            ShowHeldPicture(&pass);
        pass.end = kPassIdle;
        break;
    }
    pass.count = gVideo.count;
    return pass;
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
    }
}

VideoWait VideoWaitAfterPass(const VideoPassResult* pass, double now) {
    switch (pass->end) {
    case kPassOutOfSteps:
    case kPassShown:
        return VideoWait{0, false};
    case kPassEarly: {
        // Wake when the picture becomes due; a standing clock is looked at again in 15 ms.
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
    if (!gVideo.frame) {
        if (gVideo.active || gVideo.resyncPending)
            VideoQueueClear();
        return idle;
    }
    if (!gVideo.active || !gVideo.decoder)
        return idle;
    double now = ClockNow();
    LogHold hold;
    LogHoldBegin(&hold);
    EnterCriticalSection(&gVideo.decoderLock);
    if (!gVideo.active || !gVideo.decoder) {
        LeaveCriticalSection(&gVideo.decoderLock);
        LogHoldEnd(&hold);
        return idle;
    }
    VideoPassResult pass = VideoRunPass(now, ops);
    LeaveCriticalSection(&gVideo.decoderLock);
    LogHoldEnd(&hold);
    VideoBookKeeping(&pass, now);
    return VideoWaitAfterPass(&pass, now);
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
