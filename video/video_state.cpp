#include "video/video_state.h"

#include <stdlib.h>

#include "engine/media_session.h"
#include "video/video_thread.h"

VideoState gVideo;

static volatile LONG gVideoLockMade;

void VideoInitLock(void) {
    if (InterlockedExchange(&gVideoLockMade, 1) == 0)
        InitializeCriticalSection(&gVideo.lock);
}

// Frees every queued packet and node; the caller holds the video lock.
static void EmptyQueue(void) {
    VideoPacketNode* node = gVideo.head;
    while (node) {
        VideoPacketNode* next = node->next;
        av_packet_free(&node->packet);
        free(node);
        node = next;
    }
    gVideo.head = NULL;
    gVideo.tail = NULL;
    gVideo.count = 0;
}

void VideoQueuePush(AVPacket* packet) {
    // Read without the lock as whole words: a push racing a clear lands in the emptied queue,
    // where the next reset or clear frees it.
    if (!gVideo.active || gVideo.streamIndex < 0) {
        av_packet_free(&packet);
        return;
    }
    VideoPacketNode* node = (VideoPacketNode*)malloc(sizeof(VideoPacketNode));
    if (!node) {
        av_packet_free(&packet);
        return;
    }
    node->next = NULL;
    node->packet = packet;

    EnterCriticalSection(&gVideo.lock);
    if (gVideo.count > kVideoQueueLimit) {
        LeaveCriticalSection(&gVideo.lock);
        av_packet_free(&node->packet);
        free(node);
        return;
    }
    if (gVideo.tail)
        gVideo.tail->next = node;
    else
        gVideo.head = node;
    gVideo.tail = node;
    gVideo.count = gVideo.count + 1;
    LeaveCriticalSection(&gVideo.lock);
}

void VideoQueueClear(void) {
    EnterCriticalSection(&gVideo.lock);
    gVideo.active = 0;
    EmptyQueue();
    gVideo.picturePending = 0;
    gVideo.decoder = NULL;
    gVideo.format = NULL;
    gVideo.newPicture = 0;
    gVideo.notPlayingPainted = 0;
    gVideo.resyncPending = 0;
    LeaveCriticalSection(&gVideo.lock);
}

void VideoReset(void) {
    EnterCriticalSection(&gVideo.lock);
    EmptyQueue();
    gVideo.picturePending = 0;
    gVideo.inputEnded = 0;
    gVideo.drainSent = 0;
    gVideo.maxPictureTime = -1.0;
    if (gVideo.decoder)
        avcodec_flush_buffers(gVideo.decoder);
    LeaveCriticalSection(&gVideo.lock);
}

void VideoAttach(MediaSession* session) {
    if (!session || session->videoStream < 0) {
        VideoQueueClear();
        return;
    }
    VideoReset();

    EnterCriticalSection(&gVideo.lock);
    AVFormatContext* format = session->format;
    AVStream* stream = format->streams[session->videoStream];
    gVideo.format = format;
    gVideo.decoder = session->videoDecoder;
    gVideo.streamIndex = session->videoStream;
    gVideo.timeBase = stream->time_base;
    gVideo.startTime = session->startTime;
    gVideo.maxPictureTime = -1.0;
    AVRational rate = stream->avg_frame_rate;
    gVideo.frameDuration = rate.num > 0 && rate.den > 0 ? (double)rate.den / rate.num : 0.04;
    gVideo.streamSar = av_guess_sample_aspect_ratio(format, stream, NULL);
    gVideo.resyncPending = 0;
    gVideo.newPicture = 0;
    gVideo.notPlayingPainted = 0;
    gVideo.active = 1;
    LeaveCriticalSection(&gVideo.lock);

    if (!gVideo.threadStarted)
        StartVideoThread();
}
