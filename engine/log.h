// The diagnostic log: "quenvo-video.log" in the system's temporary folder, always on. Every line
// opens the file for appending and closes it again, so nothing stays open between lines and any
// thread may log without a lock. A line that can't be written is dropped silently. Past
// kLogRotateBytes the log is moved aside to "quenvo-video.old.log" (one older copy is kept) and a
// new one begins, so that it never fills the disk.
#pragma once

#include <stdarg.h>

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

// Tests point the log elsewhere by changing the temporary folder (TMP); nothing else to set.
