// The single video thread: decodes the queued packets of the attached stream, times each picture
// against the playback clock, drops late ones and converts the due one into the shared bitmap for
// the painting callback. Started once per process, never stopped.
//
// All shared data lives in `VideoState` (video/video_state.h). A pass runs with the decoder lock
// held from its first step to its last and takes the video lock only to take a packet from the
// queue and to convert a picture into the bitmap; the counters at the top of `VideoState`
// (logTick, dropped, starved) and `last_shown` belong to this thread alone. Whatever the pass
// logs, FFmpeg's messages included, is written after the locks are released.
//
// Timing: a picture is shown once it is due (its time at most kDueAhead ahead of the clock); the
// thread sleeps until the pending picture is due, at most 15 ms, and goes straight on after a
// picture was shown, so the next one is decoded and waiting when its time comes. With nothing to
// do (no packets, or the decoder is done) it waits up to 15 ms for new work.
//
// Unloading: the thread holds a reference on the module that contains it, taken before it is
// created and never released, so a host's FreeLibrary can't unmap the code it runs. The module
// then stays loaded until the process ends; nothing waits for the thread, DllMain included.
//
// Without the shared picture frame (its allocation at start-up failed) no picture can be decoded:
// the thread then turns presentation off whenever a stream is attached or a seek marks a resync,
// so pushes are refused, the queue stays empty and the painting callback takes its no-video path.
#pragma once

#include <windows.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

// Starts the video thread once per process; later calls return at once. Resets the playback
// clock to 0 when it is the first. A failed start is not retried.
void StartVideoThread(void);

// Thread entry; the argument is not used; it never returns.
DWORD WINAPI VideoThread(void* unused);

// -- The parts of the thread's loop, for the thread itself and for tests.

// A picture up to this far ahead of the clock counts as due: the thread's wake-up is never exact,
// and a picture shown a few milliseconds early is painted closer to its time than one shown late.
static const double kDueAhead = 0.005;
// The longest the thread sleeps or waits between two passes.
static const DWORD kLongestWaitMs = 15;
// How long no packet may come in before a resync takes the picture it holds as the newest before
// the target. A host calls the decode callback more often than this while it plays.
static const DWORD kQuietMs = 100;
// How long no packet may come in before a decoder holding pictures back is drained (see
// video_state.h): long enough that a host's pause between two decode calls is never taken for
// the end of the video, since a drained decoder then waits for a keyframe.
static const DWORD kStallMs = 500;

// The decoder calls a pass makes, FFmpeg's in the thread; tests script them.
struct VideoDecoderOps {
    int (*receiveFrame)(AVCodecContext* decoder, AVFrame* frame);
    int (*sendPacket)(AVCodecContext* decoder, const AVPacket* packet);  // NULL packet: drain
    void (*flush)(AVCodecContext* decoder);
};
extern const VideoDecoderOps kFfmpegDecoderOps;

// Why a pass ended, which decides how long the thread waits before the next.
enum VideoPassEnd {
    kPassOutOfSteps,  // work is left: go on at once
    kPassShown,       // a picture was shown: go on at once with the next
    kPassEarly,       // the pending picture is not due yet: sleep until it is
    kPassStarved,     // the queue is empty before the end of input: wait for packets
    kPassIdle,        // the decoder has no more to give (its end, an error, a refused packet)
};

struct VideoPassResult {
    double shownTime;  // time of the picture shown by the pass, -1.0 when none was
    int dropped;       // late pictures dropped in the pass
    int starved;       // 1 when the pass ended for want of packets before the end of input
    int count;         // queued packets when the pass ended
    VideoPassEnd end;
    double dueTime;    // kPassEarly: the time of the pending picture
};

// One pass of at most 8 steps against the clock value now. The caller holds the decoder lock (not
// the video lock) and has checked that `active` is set and `decoder` and `frame` are not NULL.
VideoPassResult VideoRunPass(double now, const VideoDecoderOps* ops);

// After a pass, with the lock released: last_shown, the counters and, once a second by the tick
// source of engine/clock.h, the "vt:" line.
void VideoBookKeeping(const VideoPassResult* pass, double now);

// How the thread waits after a turn.
struct VideoWait {
    DWORD ms;      // 0: only yields
    bool forWork;  // on the wake event, which new packets, a reset or an attach set
};

// The wait after a pass that ended as given, with the clock at now.
VideoWait VideoWaitAfterPass(const VideoPassResult* pass, double now);

// One turn of the thread's loop without its wait: the idle tests, the clock, the pass under the
// decoder lock and the book-keeping. Returns how to wait before the next turn.
VideoWait VideoThreadTurn(const VideoDecoderOps* ops);

// Time of the last picture shown with a time above 0; -1.0 until then, never reset. Only the
// video thread (or a test standing in for it) touches it.
extern double last_shown;
