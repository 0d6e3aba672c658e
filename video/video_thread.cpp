#include "video/video_thread.h"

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

// A picture further ahead of the clock than this waits for a later pass.
static const double kEarlyLimit = 0.06;
// A picture further behind the clock than this is late.
static const double kLateLimit = 0.3;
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

const VideoDecoderOps kFfmpegDecoderOps = {FfmpegReceiveFrame, FfmpegSendPacket};

// Fixes the time of the picture just received into frame; under the video lock.
static void TimeReceivedPicture(void) {
    AVFrame* frame = gVideo.frame;
    double t;
    // A zero denominator can only come from a broken stream; such pictures are timed as if
    // they carried no timestamp rather than divided by it.
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE && gVideo.timeBase.den != 0)
        t = (double)frame->best_effort_timestamp * gVideo.timeBase.num / gVideo.timeBase.den -
            gVideo.startTime;
    else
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
    uint64_t bytes = (uint64_t)width * (uint64_t)height * 4;
    if (bytes > SIZE_MAX)
        return false;
    gVideo.bitmap = (unsigned char*)calloc(1, (size_t)bytes);
    return gVideo.bitmap != NULL;
}

static bool FitScaler(int width, int height, int format) {
    if (gVideo.scaler && gVideo.scalerWidth == width && gVideo.scalerHeight == height &&
        gVideo.scalerFormat == format)
        return true;
    if (gVideo.scaler)
        sws_freeContext(gVideo.scaler);
    gVideo.scaler = sws_getContext(width, height, (AVPixelFormat)format, width, height,
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, NULL, NULL, NULL);
    gVideo.scalerWidth = width;
    gVideo.scalerHeight = height;
    gVideo.scalerFormat = format;
    return gVideo.scaler != NULL;
}

// Shows the pending picture; under the video lock. A picture that can't be converted still
// counts as shown: the clock has moved past it and a resync must not wait for a conversion that
// may never succeed.
static void ShowPendingPicture(void) {
    AVFrame* frame = gVideo.frame;
    int width = frame->width, height = frame->height;
    if (width > 0 && height > 0 && FitBitmap(width, height) &&
        FitScaler(width, height, frame->format)) {
        uint8_t* planes[4] = {gVideo.bitmap, NULL, NULL, NULL};
        int strides[4] = {width * 4, 0, 0, 0};
        sws_scale(gVideo.scaler, frame->data, frame->linesize, 0, height, planes, strides);
        gVideo.newPicture = 1;
    }
    gVideo.resyncPending = 0;
    gVideo.picturePending = 0;
}

// Takes the decoder's next input from the queue, or drains it once at the end of input. Returns
// false when the pass must end (a refused packet, or nothing to feed); *starved tells which.
static bool FeedDecoder(const VideoDecoderOps* ops, int* starved) {
    VideoPacketNode* node = gVideo.head;
    if (node) {
        gVideo.head = node->next;
        if (!gVideo.head)
            gVideo.tail = NULL;
        gVideo.count--;
        int sent = ops->sendPacket(gVideo.decoder, node->packet);
        if (sent == AVERROR(EAGAIN)) {
            // The decoder is full; the packet goes first again once a picture has come out.
            node->next = gVideo.head;
            gVideo.head = node;
            if (!gVideo.tail)
                gVideo.tail = node;
            gVideo.count++;
            return false;
        }
        // An error is the packet's alone: decoding goes on with the next one.
        av_packet_free(&node->packet);
        free(node);
        return true;
    }
    if (gVideo.inputEnded && !gVideo.drainSent) {
        gVideo.drainSent = 1;
        ops->sendPacket(gVideo.decoder, NULL);
        return true;
    }
    *starved = 1;
    return false;
}

VideoPassResult VideoRunPass(double now, const VideoDecoderOps* ops) {
    VideoPassResult pass = {-1.0, 0, 0, 0};
    int stepsLeft = kStepsPerPass;
    while (stepsLeft > 0) {
        stepsLeft--;
        if (gVideo.picturePending) {
            double t = gVideo.pendingTime;
            if (t > now + kEarlyLimit)
                break;
            if (t < now - kLateLimit && (stepsLeft > kLateDropStepsLeft || gVideo.resyncPending)) {
                pass.dropped++;
                gVideo.picturePending = 0;
                continue;
            }
            ShowPendingPicture();
            pass.shownTime = t;
            break;
        }
        int received = ops->receiveFrame(gVideo.decoder, gVideo.frame);
        if (received >= 0) {
            TimeReceivedPicture();
            gVideo.picturePending = 1;
            continue;
        }
        // Anything but a request for input (the end after the drain, a decoding error) ends the
        // pass; the next pass asks again.
        if (received != AVERROR(EAGAIN) || !FeedDecoder(ops, &pass.starved))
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

static DWORD SleepAfterTurn(void) {
    return gVideo.resyncPending ? 1 : 15;
}

DWORD VideoThreadTurn(const VideoDecoderOps* ops) {
    if (!gVideo.frame) {
        if (gVideo.active || gVideo.resyncPending)
            VideoQueueClear();
        return SleepAfterTurn();
    }
    if (!gVideo.active || !gVideo.decoder)
        return SleepAfterTurn();
    double now = ClockNow();
    EnterCriticalSection(&gVideo.lock);
    if (!gVideo.active || !gVideo.decoder) {
        LeaveCriticalSection(&gVideo.lock);
        return SleepAfterTurn();
    }
    VideoPassResult pass = VideoRunPass(now, ops);
    LeaveCriticalSection(&gVideo.lock);
    VideoBookKeeping(&pass, now);
    return SleepAfterTurn();
}

DWORD WINAPI VideoThread(void* unused) {
    (void)unused;
    for (;;)
        Sleep(VideoThreadTurn(&kFfmpegDecoderOps));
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
