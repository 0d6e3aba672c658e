// Video presentation's shared state: one process-wide `VideoState` under the video lock, holding
// the packet queue from the decode callback to the video thread, the picture bitmap from the video
// thread to the painting callback, and the storage of the playback clock.
//
// Lock order: the decode lock may be held when the video lock is taken, never the reverse; no
// other lock is taken while the video lock is held, and nothing calls the host, shows a window or
// blocks on I/O with it held.
#pragma once

#include <windows.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

struct MediaSession;

struct VideoPacketNode {
    VideoPacketNode* next;  // towards the tail; NULL at the tail
    AVPacket* packet;       // owned by the queue
};

struct PlaybackClock {
    double seconds;  // position when tick was taken
    DWORD tick;      // tick count when seconds was set
};

struct VideoState {
    // -- owned by the video thread alone, no lock
    DWORD logTick;  // when the last "vt:" line was written; 0 before the first pass
    int dropped;    // late pictures dropped since the last "vt:" line
    int starved;    // passes that found nothing to decode since the last "vt:" line

    CRITICAL_SECTION lock;  // the video lock; made once by XMPIN_GetInterface, never deleted
    // -- every field below is guarded by lock and written under it only; fields marked "word" are
    //    also read without it as one aligned word
    volatile LONG active;         // word: presentation is on for the current session
    volatile LONG threadStarted;  // claimed with an interlocked exchange
    DWORD threadId;
    HANDLE threadHandle;          // kept, never waited for
    AVFormatContext* format;      // word: borrowed from the attached session
    AVCodecContext* decoder;      // word: borrowed from the attached session
    AVRational timeBase;
    double startTime;             // seconds taken off every picture time, so that pictures count
                                  // from the start of the medium as the playback clock does
    volatile LONG streamIndex;    // word
    VideoPacketNode* head;
    VideoPacketNode* tail;
    volatile LONG count;          // word: queued packets, at most 601
    LONG drainSent;               // the NULL packet went to the decoder since the last reset
    LONG inputEnded;              // the demultiplexer reached its end or failed
    SwsContext* scaler;           // to 32-bit BGRA; NULL until the first picture is shown
    int scalerWidth, scalerHeight, scalerFormat;
    AVFrame* frame;               // the one picture frame; allocated at start, never freed
    LONG picturePending;          // frame holds a picture neither shown nor dropped
    double pendingTime;
    unsigned char* volatile bitmap;  // word: bitmapWidth x bitmapHeight x 4, top row first
    BITMAPINFO bitmapInfo;
    volatile LONG bitmapWidth;    // word
    volatile LONG bitmapHeight;   // word
    PlaybackClock clock;
    double maxPictureTime;        // largest time decoded since the last reset or attach; -1 after
    double frameDuration;         // assumed for pictures without a timestamp
    AVRational streamSar;
    AVRational pictureSar;
    LONG newPicture;              // bitmap holds a converted picture not painted yet
    LONG notPlayingPainted;       // black already painted while the host was not playing
    volatile LONG resyncPending;  // word: a seek happened and no picture has been shown since
};

extern VideoState gVideo;

// Creates the video lock once; a second call leaves the lock that other threads may hold alone.
void VideoInitLock(void);

// The queue refuses a push once it holds more than this many packets, so one more fits.
static const LONG kVideoQueueLimit = 600;

// The entries the playback engine drives presentation through. Each takes the video lock itself;
// the decode lock may be held by the caller.
//
// Takes ownership of a packet of the attached stream: queued, or freed when presentation is off or
// the queue is full. Called by the decode callback.
void VideoQueuePush(AVPacket* packet);
// Presentation off, queue emptied, the borrowed decoder and demuxer let go. Called by Close before
// it frees the session, and by VideoAttach for a session without video.
void VideoQueueClear(void);
// Queue emptied, end flags cleared, decoder flushed; `active` and `resyncPending` are kept.
// Called by Seek for a session with video, and by VideoAttach.
void VideoReset(void);
// Points presentation at the session's video stream and starts the video thread once; a NULL
// session or one without video does what VideoQueueClear does.
void VideoAttach(MediaSession* session);
