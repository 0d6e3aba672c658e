// The diagnostic log: "quenvo-video.log" in the system's temporary folder, always on. Every line
// opens the file for appending and closes it again, so nothing stays open between lines and any
// thread may log. A line that can't be written is dropped silently. Past
// kLogRotateBytes the log is moved aside to "quenvo-video.old.log" (one older copy is kept) and a
// new one begins, so that it never fills the disk.
//
// FFmpeg's messages are throttled: the same message again within a second is only counted, and
// the count is written as a line of its own when the flood ends: before the next line of any
// kind, at LogFlushRepeats (the end of a callback that opened a medium, the track's Close, the
// DLL's unload), or by LogFlushStaleRepeats once a second has passed since the message that opened
// the count; the plug-in's periodic work calls that (every decode call, every paint, every turn of
// the video thread), so while the host plays or paints a count is never more than about a second
// late. No thread of the log's own: during a long flood the count goes out once a second. The
// throttle's state has a lock of its own (a leaf: no other lock is taken under it), taken only
// around that state, never while a file is written and never by a thread that holds the video lock
// (those hold their lines back, below).
//
// Sizes are 64-bit: a log already past 2 GiB (left by an older version, say) is moved aside too.
#pragma once

#include <stdarg.h>

#include <string>
#include <vector>

static const unsigned long kLogRotateBytes = 4ul << 20;

// Appends one printf-style line; the line feed is added here.
void LogLine(const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(gnu_printf, 1, 2)))
#endif
    ;

// FFmpeg's log callback: messages at information level or more severe (level 32 and below) are
// written after "  ff: " with FFmpeg's own line ends; the context is ignored.
void FfmpegLogCallback(void* context, int level, const char* format, va_list args);

// Writes the count of a repeated FFmpeg message that is still pending. With wait false it gives
// up rather than wait for the throttle's lock: at the DLL's unload in a process that is ending,
// a thread that held it may have been ended with it.
void LogFlushRepeats(bool wait);
// Writes the pending count once a second has passed since it began (or was last written); cheap
// when there is none. Called without the video lock.
void LogFlushStaleRepeats(void);

// Holding lines back. Between LogHoldBegin and LogHoldEnd, on the calling thread, LogLine and
// FfmpegLogCallback only format their text into the hold; LogHoldEnd writes it all (FFmpeg's
// messages through the throttle). For work done under a lock that others wait for, the video
// lock above all: format under the lock, write after releasing it. Holds nest; a nested hold
// hands its lines to the outer one.
struct LogHold {
    std::vector<std::pair<bool, std::string>> lines;  // (from FFmpeg, text with its line end)
    LogHold* outer;
};
void LogHoldBegin(LogHold* hold);
void LogHoldEnd(LogHold* hold);

// Tests point the log elsewhere by changing the temporary folder (TMP); nothing else to set.
