#include "video/video_state.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavutil/display.h>
}

#include "engine/clock.h"
#include "engine/log.h"
#include "engine/media_session.h"
#include "video/video_thread.h"

VideoState gVideo;

static volatile LONG gVideoLockMade;

void VideoInitLock(void) {
    if (InterlockedExchange(&gVideoLockMade, 1) == 0) {
        InitializeCriticalSection(&gVideo.decoderLock);
        InitializeCriticalSection(&gVideo.lock);
        gVideo.wake = CreateEventW(NULL, FALSE, FALSE, NULL);
    }
}

// Tells a video thread waiting for work that there is some; the caller has released the lock.
static void WakeVideoThread(void) {
    if (gVideo.wake)
        SetEvent(gVideo.wake);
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
    gVideo.queueBytes = 0;
    // An emptied queue starts afresh: a seek lands on a keyframe, an attach begins a stream.
    gVideo.dropUntilKeyframe = 0;
    gVideo.queueDropped = 0;
}

void VideoLetHeldPictureGo(void) {
    gVideo.heldPending = 0;
    if (gVideo.heldFrame)
        av_frame_unref(gVideo.heldFrame);
}

LONG VideoPacketBytes(const AVPacket* packet) {
    LONG size = packet->size > 0 ? packet->size : 0;
    return size < kVideoQueueBytes - kVideoNodeOverhead ? size + kVideoNodeOverhead
                                                         : kVideoQueueBytes;
}

// How often a refusal at the cap is logged at most.
static const DWORD kQueueDropLogEveryMs = 1000;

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
    node->bytes = VideoPacketBytes(packet);
    bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;

    bool refused = false, logDrop = false, wasEmpty = false;
    LONG heldPackets = 0, heldBytes = 0;
    unsigned dropped = 0;
    EnterCriticalSection(&gVideo.lock);
    if (gVideo.dropUntilKeyframe && !key) {
        refused = true;
    } else if (gVideo.count > 0 && node->bytes > kVideoQueueBytes - gVideo.queueBytes) {
        refused = true;
        if (!gVideo.dropUntilKeyframe) {
            gVideo.dropUntilKeyframe = 1;
            DWORD now = gTickSource();
            // The first refusal after a reset is always told; later ones once in a while.
            if (gVideo.queueDropped == 0 ||
                (DWORD)(now - gVideo.queueDropLogTick) >= kQueueDropLogEveryMs) {
                gVideo.queueDropLogTick = now;
                logDrop = true;
            }
        }
    }
    if (refused) {
        gVideo.queueDropped++;
        dropped = gVideo.queueDropped;
        heldPackets = gVideo.count;
        heldBytes = gVideo.queueBytes;
    } else {
        gVideo.dropUntilKeyframe = 0;
        wasEmpty = gVideo.count == 0;
        if (gVideo.tail)
            gVideo.tail->next = node;
        else
            gVideo.head = node;
        gVideo.tail = node;
        gVideo.count = gVideo.count + 1;
        gVideo.queueBytes = gVideo.queueBytes + node->bytes;
        gVideo.pushTick = gTickSource();
    }
    LeaveCriticalSection(&gVideo.lock);
    if (refused) {
        av_packet_free(&node->packet);
        free(node);
        if (logDrop)
            LogLine("video queue full (%ld packets, %ld bytes): packets dropped until the next "
                    "keyframe, %u since the seek or attach", (long)heldPackets, (long)heldBytes,
                    dropped);
        return;
    }
    // A thread that found the queue empty waits for the first packet; one that has packets left
    // does not wait for more, and setting the event costs a call into the system per packet,
    // thousands of them in the skip after a far seek.
    if (wasEmpty)
        WakeVideoThread();
}

void VideoQueueDropToKeyframe(void) {
    EnterCriticalSection(&gVideo.lock);
    gVideo.dropUntilKeyframe = 1;
    LeaveCriticalSection(&gVideo.lock);
}

VideoPacketNode* VideoQueueTake(LONG generation) {
    EnterCriticalSection(&gVideo.lock);
    VideoPacketNode* node = gVideo.generation == generation ? gVideo.head : NULL;
    if (node) {
        gVideo.head = node->next;
        if (!gVideo.head)
            gVideo.tail = NULL;
        gVideo.count = gVideo.count - 1;
        gVideo.queueBytes = gVideo.queueBytes - node->bytes;
        node->next = NULL;
    }
    LeaveCriticalSection(&gVideo.lock);
    return node;
}

void VideoQueuePutBack(VideoPacketNode* node, LONG generation) {
    EnterCriticalSection(&gVideo.lock);
    // Taken before a reset: the queue now holds the new place's packets, which it must not lead.
    bool stale = gVideo.generation != generation;
    if (!stale) {
        node->next = gVideo.head;
        gVideo.head = node;
        if (!gVideo.tail)
            gVideo.tail = node;
        gVideo.count = gVideo.count + 1;
        gVideo.queueBytes = gVideo.queueBytes + node->bytes;
    }
    LeaveCriticalSection(&gVideo.lock);
    if (stale) {
        av_packet_free(&node->packet);
        free(node);
    }
}

// Moves the generation on with a fresh queue; the caller holds the video lock.
static void NewGeneration(void) {
    EmptyQueue();
    gVideo.generation = gVideo.generation + 1;
    gVideo.pushTick = gTickSource();
    gVideo.resetTick = gVideo.pushTick;
}

void VideoQueueClear(MediaSession* closing) {
    bool waitForPass = false;
    EnterCriticalSection(&gVideo.lock);
    // The figures of the presentation that ends, for whoever reads the log; the line is written
    // once the lock is released.
    bool ending = gVideo.active != 0;
    VideoTiming* totals = ending ? (VideoTiming*)malloc(sizeof(VideoTiming)) : NULL;
    if (totals)
        *totals = gVideo.timing;
    gVideo.active = 0;
    NewGeneration();
    gVideo.decoder = NULL;
    gVideo.format = NULL;
    gVideo.newPicture = 0;
    gVideo.notPlayingPainted = 0;
    gVideo.resyncPending = 0;
    AVCodecContext* decoder = closing ? closing->videoDecoder : NULL;
    // Freeing a frame-threaded decoder waits for every picture its threads have in the works, and
    // a pass may be inside one of its calls: the thread frees it when it is done with it.
    if (decoder && gVideo.threadHandle) {
        if (gVideo.retiredCount < (LONG)(sizeof(gVideo.retired) / sizeof(gVideo.retired[0]))) {
            gVideo.retired[gVideo.retiredCount] = decoder;
            gVideo.retiredCount = gVideo.retiredCount + 1;
            closing->videoDecoder = NULL;
        } else {
            // The thread has not come round to free the ones before (it is stuck in a call):
            // the caller frees this one, once no pass uses it.
            waitForPass = decoder == gVideo.inUse;
        }
    }
    LeaveCriticalSection(&gVideo.lock);
    if (waitForPass) {
        // A pass ends within one decoder call of the new generation, and clears inUse.
        EnterCriticalSection(&gVideo.decoderLock);
        LeaveCriticalSection(&gVideo.decoderLock);
    }
    WakeVideoThread();
    if (totals)
        VideoLogTotals(totals);
    free(totals);
}

void VideoRestartAtKeyframe(void) {
    EnterCriticalSection(&gVideo.lock);
    DWORD resetTick = gVideo.resetTick;
    NewGeneration();
    // The black of the seek's resync is bounded from the seek, not from here.
    gVideo.resetTick = resetTick;
    LeaveCriticalSection(&gVideo.lock);
    WakeVideoThread();
}

void VideoReset(void) {
    EnterCriticalSection(&gVideo.lock);
    NewGeneration();
    gVideo.inputEnded = 0;
    LeaveCriticalSection(&gVideo.lock);
    WakeVideoThread();
}

int RotationOfDisplayMatrix(const int32_t* matrix) {
    if (!matrix)
        return 0;
    double counterClockwise = av_display_rotation_get(matrix);
    if (isnan(counterClockwise))
        return 0;
    long turn = lround(-counterClockwise);
    turn %= 360;
    if (turn < 0)
        turn += 360;
    // Only quarter turns are honoured; anything else would need a rotation of the pixels that
    // no player attempts for a display matrix.
    return turn % 90 == 0 ? (int)turn : 0;
}

static int StreamRotation(const AVStream* stream) {
    const AVPacketSideData* side =
        av_packet_side_data_get(stream->codecpar->coded_side_data,
                                stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    if (!side || side->size < 9 * sizeof(int32_t))
        return 0;
    return RotationOfDisplayMatrix((const int32_t*)side->data);
}

void VideoAttach(MediaSession* session) {
    if (!session || session->videoStream < 0) {
        VideoQueueClear(NULL);
        return;
    }
    EnterCriticalSection(&gVideo.lock);
    NewGeneration();
    gVideo.inputEnded = 0;
    AVFormatContext* format = session->format;
    AVStream* stream = format->streams[session->videoStream];
    gVideo.format = format;
    gVideo.decoder = session->videoDecoder;
    gVideo.streamIndex = session->videoStream;
    gVideo.timeBase = stream->time_base;
    gVideo.startTime = session->startTime;
    AVRational rate = stream->avg_frame_rate;
    gVideo.frameDuration = rate.num > 0 && rate.den > 0 ? (double)rate.den / rate.num : 0.04;
    gVideo.containerSar = stream->sample_aspect_ratio;
    gVideo.streamSar = av_guess_sample_aspect_ratio(format, stream, NULL);
    gVideo.streamRotation = StreamRotation(stream);
    gVideo.resyncPending = 0;
    gVideo.newPicture = 0;
    gVideo.notPlayingPainted = 0;
    memset(&gVideo.timing, 0, sizeof(gVideo.timing));
    gVideo.active = 1;
    LeaveCriticalSection(&gVideo.lock);
    WakeVideoThread();

    if (!gVideo.threadStarted)
        StartVideoThread();
}

void TimingNoteShown(VideoTiming* timing, double lateSeconds) {
    double ms = floor(lateSeconds * 1000.0 + 0.5);
    int bin = ms < kDueLowestMs ? 0 : ms >= kDueLowestMs + kDueBins - 1 ? kDueBins - 1
                                                                          : (int)ms - kDueLowestMs;
    timing->dueToShown[bin]++;
    timing->shown++;
}

void TimingNoteConversion(VideoTiming* timing, double ms) {
    double tenths = floor(ms * 10.0);
    int bin = !(tenths > 0) ? 0 : tenths >= kConvertBins - 1 ? kConvertBins - 1 : (int)tenths;
    timing->convertTime[bin]++;
    timing->converted++;
    if (ms > timing->convertMaxMs)
        timing->convertMaxMs = ms;
}

void TimingNotePaintWait(VideoTiming* timing, double ms) {
    if (ms > timing->paintWaitMaxMs)
        timing->paintWaitMaxMs = ms;
}

// The first bin below which at least the share p of count values lie.
static int PercentileBin(const LONG* bins, int n, LONG count, double p) {
    double wanted = p * count;
    LONG seen = 0;
    for (int i = 0; i < n; i++) {
        seen += bins[i];
        if (seen > 0 && seen >= wanted)
            return i;
    }
    return n - 1;
}

double TimingDuePercentile(const VideoTiming* timing, double p) {
    if (timing->shown <= 0)
        return 0.0;
    return PercentileBin(timing->dueToShown, kDueBins, timing->shown, p) + kDueLowestMs;
}

double TimingConvertPercentile(const VideoTiming* timing, double p) {
    if (timing->converted <= 0)
        return 0.0;
    // The middle of the bin; the last bin, open above, is given as the longest seen.
    int bin = PercentileBin(timing->convertTime, kConvertBins, timing->converted, p);
    return bin == kConvertBins - 1 ? timing->convertMaxMs : (bin + 0.5) / 10.0;
}
