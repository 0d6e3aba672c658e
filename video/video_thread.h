// The single video thread: decodes the queued packets of the attached stream, times each picture
// against the playback clock, drops late ones and converts the due one into the shared bitmap for
// the painting callback. Started once per process, never stopped.
//
// All shared data lives in `VideoState` (video/video_state.h). A pass runs with the video lock
// held from its first step to its last; the counters below the lock in `VideoState` (logTick,
// dropped, starved) and `last_shown` belong to this thread alone.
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

// The decoder calls a pass makes, FFmpeg's in the thread; tests script them.
struct VideoDecoderOps {
    int (*receiveFrame)(AVCodecContext* decoder, AVFrame* frame);
    int (*sendPacket)(AVCodecContext* decoder, const AVPacket* packet);  // NULL packet: drain
};
extern const VideoDecoderOps kFfmpegDecoderOps;

struct VideoPassResult {
    double shownTime;  // time of the picture shown by the pass, -1.0 when none was
    int dropped;       // late pictures dropped in the pass
    int starved;       // 1 when the pass ended for want of packets before the end of input
    int count;         // queued packets when the pass ended
};

// One pass of at most 8 steps against the clock value now. The caller holds the video lock and
// has checked that `active` is set and `decoder` and `frame` are not NULL.
VideoPassResult VideoRunPass(double now, const VideoDecoderOps* ops);

// After a pass, with the lock released: last_shown, the counters and, once a second by the tick
// source of engine/clock.h, the "vt:" line.
void VideoBookKeeping(const VideoPassResult* pass, double now);

// One turn of the thread's loop without its sleep: the idle tests, the clock, the pass under the
// video lock and the book-keeping. Returns the milliseconds to sleep before the next turn.
DWORD VideoThreadTurn(const VideoDecoderOps* ops);

// Time of the last picture shown with a time above 0; -1.0 until then, never reset. Only the
// video thread (or a test standing in for it) touches it.
extern double last_shown;
