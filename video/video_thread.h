// The single video thread: decodes the queued packets of the attached stream, times each picture
// against the playback clock, drops late ones, converts the next one ahead into a picture buffer
// and makes it the shown one at its time. Started once per process, never stopped.
//
// All shared data lives in `VideoState` (video/video_state.h). A pass runs with the decoder lock
// held from its first step to its last, over the decoder calls and the conversions, and takes the
// video lock only for short steps: a packet from the queue, the choice of the picture buffer to
// convert into, the swap that makes a converted picture the shown one. Before each step and after
// each decoder call it looks at the generation (a seek, attach or close moves it on) and ends the
// pass when it moved; the thread then catches up at once (VideoCatchUp). The counters at the top of
// `VideoState` (logTick, dropped, starved) and `last_shown` belong to this thread alone. Whatever
// the pass logs, FFmpeg's messages included, is written after the locks are released.
//
// Timing: a picture is due when its time is at most kDueAhead ahead of the clock. A decoded
// picture that is not due yet is converted at once into a buffer that no paint reads and waits
// there as the next picture; when it is due, a swap under the video lock makes it the shown one,
// so a picture is shown at its time and not one conversion later. Meanwhile the thread decodes the
// picture after it. It sleeps until the next picture is due, at most 15 ms, and goes straight on
// after a swap. With nothing to do (no packets, or the decoder is done) it waits up to 15 ms for
// new work; while the host pauses (the clock stands) every wait is one for work.
//
// Late pictures (more than kLateLimit behind the clock) are dropped without conversion in the
// first steps of a pass and shown in its last ones, so a decoder that falls behind still shows
// something. After a seek (resyncPending) late pictures are decoded as fast as the decoder goes
// and never converted: the newest is held and shown once the decoder reaches the target, once
// nothing more comes, or at the latest kResyncLongestMs after the seek, when the newest picture
// the decoder has is shown and presentation goes on as outside a seek.
//
// Figures: besides the counters line once a second, the "vt: totals" line gives the pictures
// shown since the attach, the time from due to shown (the clock at the swap less the picture's
// time; median and 99th percentile), the conversion time (median, 99th percentile, longest) and
// the longest wait of a paint on the video lock; written with the counters line and when
// presentation stops.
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

#include "video/video_state.h"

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
// video_state.h), and at least one and a half pictures' time: long enough that a host's pause
// between two decode calls, or the gap before the next picture of a slow stream, is never taken
// for the end of the video, since a drained decoder then waits for a keyframe.
static const DWORD kStallMs = 500;
// The longest the area stays black after a seek while the decoder has not reached the target.
static const DWORD kResyncLongestMs = 500;
// A picture further behind the clock than this is late.
static const double kLateLimit = 0.3;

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
    kPassOvertaken,   // a reset, attach or clear came: caught up with, go on at once
};

struct VideoPassResult {
    double shownTime;  // time of the picture shown by the pass, -1.0 when none was
    int dropped;       // late pictures dropped in the pass
    int starved;       // 1 when the pass ended for want of packets before the end of input
                       // with no picture waiting for its time
    int count;         // queued packets when the pass ended
    VideoPassEnd end;
    double dueTime;    // kPassEarly: the time of the picture that waits to be shown
};

// Brings the thread's side up to the generation: when it moved, the pending, held and ahead
// pictures are let go, the drain and keyframe state starts afresh and the decoder is flushed (for
// a presentation still on), or, for one that is off, the picture buffers but the shown one are
// freed. Frees the decoders Close handed over. The caller holds the decoder lock, not the video
// lock, and no pass is running.
void VideoCatchUp(const VideoDecoderOps* ops);

// One pass of at most 8 steps against the clock value now, after a VideoCatchUp; an idle pass
// when presentation is off. The caller holds the decoder lock (not the video lock) and `frame` is
// not NULL.
VideoPassResult VideoRunPass(double now, const VideoDecoderOps* ops);

// After a pass, with the lock released: last_shown, the counters and, once a second by the tick
// source of engine/clock.h, the "vt:" line.
void VideoBookKeeping(const VideoPassResult* pass, double now);

// How the thread waits after a turn.
struct VideoWait {
    DWORD ms;      // 0: only yields
    bool forWork;  // on the wake event, which new packets, a reset or an attach set
};

// The wait after a pass that ended as given, with the clock at now, running or standing.
VideoWait VideoWaitAfterPass(const VideoPassResult* pass, double now, bool clockRunning);

// One turn of the thread's loop without its wait: the idle tests, the clock, the pass under the
// decoder lock and the book-keeping. Returns how to wait before the next turn.
VideoWait VideoThreadTurn(const VideoDecoderOps* ops);

// Writes the "vt: totals" line of the figures given (a copy made under the video lock); no lock
// may be held.
void VideoLogTotals(const VideoTiming* timing);

// Time of the last picture shown with a time above 0; -1.0 until then, never reset. Only the
// video thread (or a test standing in for it) touches it.
extern double last_shown;
