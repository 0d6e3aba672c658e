// Video presentation's shared state: one process-wide `VideoState` under the video lock, holding
// the packet queue from the decode callback to the video thread, the converted pictures from the
// video thread to the painting callback, and the storage of the playback clock.
//
// Two locks. The decoder lock is held by the video thread for a whole pass, over every call into
// the video decoder (which may wait for FFmpeg's decoding threads for as long as a picture takes
// to decode) and every conversion, and guards the decoder and the pictures on their way out of
// it. The video lock guards what the decode callback, the seek, the close and the painting
// callback share with the thread (queue, flags, which picture is shown, the clock, the requests)
// and is only ever held for short steps: no decoding, converting or painting happens under it, so
// that neither the audio nor the painting waits for a decoder or a conversion, and the video
// thread never waits for a paint.
//
// Requests, not waits: a seek, an attach and a close do not take the decoder lock (a close only
// when the thread is stuck with decoders handed over before, see VideoQueueClear). Each empties
// the queue and moves `generation` on under the video lock and returns; the video thread looks
// at the generation between any two of its decoder calls, ends its pass when it moved and catches
// up (VideoCatchUp: flushes its decoder, lets go of every picture of the older generation), and a
// picture of an older generation never becomes the shown one, since the swap is made under the
// video lock only while the generation is the pass's. Packets pushed after a request belong to
// the new generation: the thread takes none before it has caught up.
//
// Ownership of the borrowed session parts: `format` is only stored (the thread never reads it);
// `decoder` is the session's video decoder, used by the thread only within a pass, which names it
// in `inUse`. Close takes presentation off and, while a video thread runs, hands the session's
// decoder over (`retired`): the thread frees it once no pass uses it, so that Close waits neither
// for a decoder call nor for the decoder's own threads.
//
// Lock order: decode lock, then decoder lock, then video lock; never the reverse. No other lock
// is taken while the video lock is held, and nothing calls the host, shows a window or blocks on
// I/O with it held. Code that lets FFmpeg work under either (the video thread's pass, its flushes
// and frees) holds its log lines back until it is released (engine/log.h).
#pragma once

#include <windows.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "video/picture.h"

struct MediaSession;

struct VideoPacketNode {
    VideoPacketNode* next;  // towards the tail; NULL at the tail
    AVPacket* packet;       // owned by the queue
    LONG bytes;             // what the node counts against the queue's cap (VideoPacketBytes)
};

struct PlaybackClock {
    double seconds;  // position when tick was taken
    DWORD tick;      // tick count when seconds was set
    volatile LONG stopped;  // word: the host is not playing: the clock stands at seconds
};

// Timing figures since the attach, for the "vt: totals" line (video/video_thread.h). Guarded by
// the video lock.
static const int kDueBins = 2048;       // 1 ms each, from kDueLowestMs on; the last collects
                                        // the later ones
static const int kDueLowestMs = -32;
static const int kConvertBins = 1024;   // 0.1 ms each, from 0
struct VideoTiming {
    LONG shown;                        // pictures that became the shown one
    LONG dueToShown[kDueBins];         // clock at the swap less the picture's time, ms
    LONG converted;                    // conversions made
    LONG convertTime[kConvertBins];    // their wall time, tenths of a ms; the last bin collects
                                       // the longer ones
    double convertMaxMs;
    double paintWaitMaxMs;             // the longest a VisPaint waited for the video lock
};

// The pictures the video thread converts into and the painting callback draws (video/picture.h).
static const int kVideoPictures = 3;

struct VideoState {
    // -- owned by the video thread alone, no lock
    DWORD logTick;  // when the last "vt:" line was written; 0 before the first pass
    int dropped;    // late pictures dropped since the last "vt:" line
    int starved;    // passes that found nothing to decode since the last "vt:" line

    CRITICAL_SECTION decoderLock;  // the decoder lock; made with the video lock, never deleted
    // -- guarded by decoderLock: the decoder's use, and the pictures on their way out of it
    //    (frame .. aheadRefused, heldFrame .. heldTime, maxPictureTime, pictureSar, the drain and
    //    keyframe flags, resyncEnded, resyncEndPushTick, fedTime, the scaler fields, scalerTarget,
    //    turnPicture, caughtUp, and the pixels of the picture being converted into)
    LONG caughtUp;  // the generation the thread's decoder and pictures belong to

    CRITICAL_SECTION lock;  // the video lock; made once by XMPIN_GetInterface, never deleted
    // Auto-reset event set whenever the video thread has new work (a packet into an empty queue,
    // a reset, an attach), so a thread waiting for packets goes on at once; NULL when it couldn't
    // be made (the thread then sleeps its wait out). Made with the lock, never closed.
    HANDLE wake;
    // -- every other field below is guarded by lock and written under it only (active, format,
    //    decoder and streamIndex under both locks); fields marked "word" are also read without it
    //    as one aligned word
    volatile LONG active;         // word: presentation is on for the current session
    volatile LONG threadStarted;  // claimed with an interlocked exchange
    DWORD threadId;
    HANDLE threadHandle;          // kept, never waited for
    AVFormatContext* format;      // word: borrowed from the attached session, never read by the
                                  // thread
    AVCodecContext* decoder;      // word: borrowed from the attached session
    // Moved on by every reset, attach and clear; the thread catches up with it (see the top).
    volatile LONG generation;     // word
    AVCodecContext* inUse;        // the decoder the thread's running pass calls; NULL between passes
    // Video decoders of closed sessions, handed over by Close for the thread to free.
    AVCodecContext* retired[4];
    volatile LONG retiredCount;   // word
    AVRational timeBase;
    double startTime;             // seconds taken off every picture time: the session's zero,
                                  // the time of its first audio sample, where the host's clock
                                  // starts
    volatile LONG streamIndex;    // word
    VideoPacketNode* head;
    VideoPacketNode* tail;
    volatile LONG count;          // word: queued packets
    volatile LONG queueBytes;     // word: the queued nodes' bytes, at most kVideoQueueBytes
                                  // (one packet larger than that is let into an empty queue)
    // The push side refused a packet at the cap and drops every later one until a keyframe: a
    // decoder fed a gap decodes garbage until then. Cleared by a reset, an attach and a clear.
    LONG dropUntilKeyframe;
    unsigned queueDropped;        // packets refused since the last reset, attach or clear
    DWORD queueDropLogTick;       // when the last "video queue full" line was made
    volatile DWORD pushTick;      // word: when the last packet came in (or a reset or attach)
    volatile DWORD resetTick;     // word: when the last reset (a seek) or attach was made
    LONG drainSent;               // the NULL packet went to the decoder since the last reset;
                                  // the thread's, under the decoder lock
    volatile LONG inputEnded;     // word: the demultiplexer reached its end or failed
    // A decoder that holds pictures back (frame threads keep one per thread, a reordering delay
    // keeps the pictures that may still be preceded) gives them up only for more packets or a
    // drain. When no packet has come for a long while (kStallMs) though the input goes on, the
    // video ended before the audio: the thread drains the decoder to get them out, then flushes it
    // and, since a flushed decoder has no references, drops packets until the next keyframe. What
    // the decoder holds back is read from what FFmpeg runs (video/video_thread.cpp); a decoder
    // that holds nothing back is never drained before the end of input.
    double fedTime;               // newest time sent to the decoder since the last reset or flush
    LONG stallDrained;            // a drain was sent because the packets stopped coming
    // pushTick as it was when the last resync ended. While no packet has come since, the decoder
    // holds only what the seek brought: when those packets were all there is (a seek past the end
    // of the video), its last pictures come out only by a drain, however late they are.
    LONG resyncEnded;             // set when a resync ends; cleared by a reset or attach
    DWORD resyncEndPushTick;
    LONG needKeyframe;            // packets before the next keyframe are dropped
    SwsContext* scaler;           // to 32-bit BGRA; NULL until the first picture is converted
    int scalerWidth, scalerHeight, scalerFormat, scalerThreads;
    int scalerColorspace, scalerRange;  // the matrix and range the scaler converts with
    AVFrame* scalerTarget;        // lends a picture's pixels to swscale; made on first use
    VideoPicture turnPicture;     // the converted picture before a quarter turn
    AVFrame* frame;               // the one picture frame; allocated at start, never freed
    LONG picturePending;          // frame holds a picture neither converted nor dropped
    double pendingTime;
    LONG aheadRefused;            // the pending picture could not be converted ahead: it is
                                  // converted when due
    // After a seek, the newest late picture is kept instead of dropped: when no later picture
    // comes before the target (the video ended, a sparse stream) it is the one to show.
    AVFrame* heldFrame;           // allocated on first use, never freed; unreferenced when let go
    LONG heldPending;
    double heldTime;
    // The converted pictures. The video thread writes the pixels of a picture only while it is
    // none of shown, next and held by a paint (which it decides under the lock), so the painting
    // callback stretches the shown one outside the lock; a swap under the lock makes next shown.
    VideoPicture pictures[kVideoPictures];
    VideoPicture* shown;          // the picture painting draws; NULL before the first
    VideoPicture* next;           // converted ahead, waiting for its time; NULL when none
                                  // (shown and next are written under both locks, so the
                                  // thread's pass reads them under the decoder lock alone)
    unsigned char* volatile bitmap;   // word: the shown picture's pixels; NULL before the first
    volatile LONG bitmapWidth;    // word: the shown picture's size as painted, so after rotation
    volatile LONG bitmapHeight;   // word
    PlaybackClock clock;
    double maxPictureTime;        // largest time decoded since the last reset or attach; -1 after
    double frameDuration;         // assumed for pictures without a timestamp
    AVRational containerSar;      // the stream's own sample aspect ratio (the container's)
    AVRational streamSar;         // the container's, else the codec parameters'
    AVRational pictureSar;        // the most recently decoded picture's
    int streamRotation;           // clockwise quarter turns in degrees from the stream's matrix
    LONG newPicture;              // the shown picture has not been painted yet
    LONG notPlayingPainted;       // black already painted while the host was not playing
    volatile LONG resyncPending;  // word: a seek happened and no picture has been shown since
    VideoTiming timing;
};

extern VideoState gVideo;

// Creates the video and decoder locks and the wake event once; a second call leaves the locks that
// other threads may hold alone.
void VideoInitLock(void);

// fedTime before anything was sent: earlier than any picture.
static const double kNoPictureTime = -1e300;

// The queue's bound, the same on both architectures: packet data plus a fixed charge per node
// for the node, the packet and its buffer reference. It caps what the video side may hold when
// the video thread falls behind or does not run, yet holds the pictures from a far keyframe to a
// seek's target in busy video (16 s of 1080p at 50 Mb/s is about 100 MiB), which the video thread
// then works through at its decoder's speed.
static const LONG kVideoQueueBytes = 128 << 20;
static const LONG kVideoNodeOverhead = 256;
// What a packet counts against the cap.
LONG VideoPacketBytes(const AVPacket* packet);

// The entries the playback engine drives presentation through. Each takes the locks it needs
// itself; the decode lock may be held by the caller. None waits for the video thread: reset,
// clear and attach leave requests that it answers between two of its decoder calls.
//
// Takes ownership of a packet of the attached stream: queued, or freed when presentation is off,
// when it would take the queue past its cap, or while the packets after such a refusal are
// dropped up to the next keyframe (logged at most once a second). Called by the decode callback.
void VideoQueuePush(AVPacket* packet);
// The video thread's end of the queue, under the video lock they take: the oldest node unlinked
// (NULL when the queue is empty, or when the generation is no longer the one given: the packets
// are the next generation's), and a node put back at the head when the decoder refused it for now
// (freed instead when the generation moved on meanwhile). Both keep count and queueBytes.
VideoPacketNode* VideoQueueTake(LONG generation);
void VideoQueuePutBack(VideoPacketNode* node, LONG generation);
// Pushes are refused from now on up to the next keyframe: the caller leaves a gap in the packets
// (a skip after a seek that stops taking pictures). Called by the decode callback.
void VideoQueueDropToKeyframe(void);
// Queue emptied and a new generation, the end flag, `resyncPending` and the time of the last reset
// kept: the packets pushed from now on start at a keyframe that makes the ones before it useless
// (a skip after a seek that met the target's keyframe). Called by the decode callback.
void VideoRestartAtKeyframe(void);
// Presentation off, queue emptied, the borrowed decoder and demuxer let go, a new generation
// (the thread then frees the picture buffers but the shown one and any a paint still holds);
// writes the "vt: totals" line of the presentation that ends. Called by Close before it frees the
// session, with the session: while a video thread runs, the session's video decoder passes to it
// (session->videoDecoder is then NULL) and is freed by it once no pass uses it. Called with NULL
// by VideoAttach for a session without video.
void VideoQueueClear(MediaSession* closing);
// Queue emptied, end flag cleared, a new generation: the thread flushes its decoder and drops
// the pictures of the place left behind. `active` and `resyncPending` are kept. Called by Seek
// for a session with video.
void VideoReset(void);
// Points presentation at the session's video stream in a new generation and starts the video
// thread once; a NULL session or one without video does what VideoQueueClear(NULL) does.
void VideoAttach(MediaSession* session);

// Lets go of the picture kept through a resync; the caller holds the decoder lock.
void VideoLetHeldPictureGo(void);

// Clockwise degrees (0, 90, 180 or 270) that turn a picture upright by a display matrix; 0 for
// NULL or a matrix that is no quarter turn.
int RotationOfDisplayMatrix(const int32_t* matrix);

// -- The timing figures (VideoTiming), each under the video lock.
void TimingNoteShown(VideoTiming* timing, double lateSeconds);
void TimingNoteConversion(VideoTiming* timing, double ms);
void TimingNotePaintWait(VideoTiming* timing, double ms);
// The value below which the share p (0 to 1) of the noted values lie, in ms; 0 when none.
double TimingDuePercentile(const VideoTiming* timing, double p);
double TimingConvertPercentile(const VideoTiming* timing, double p);
