#include "engine/log.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

static const char kLogFileName[] = "quenvo-video.log";
static const char kFfmpegPrefix[] = "  ff: ";
static const int kFfmpegMostVerboseLevel = 32;  // AV_LOG_INFO
static const DWORD kTempPathRoom = 300;

// Opens the log for appending, or NULL when there is no temporary folder or the file can't be
// opened; either way only this one line is lost.
static FILE* OpenLog(void) {
    char path[kTempPathRoom + sizeof(kLogFileName)];
    DWORD n = GetTempPathA(kTempPathRoom, path);
    if (n == 0 || n >= kTempPathRoom)
        return NULL;
    memcpy(path + n, kLogFileName, sizeof(kLogFileName));
    return fopen(path, "a");
}

void LogLine(const char* format, ...) {
    FILE* f = OpenLog();
    if (!f)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(f, format, args);
    va_end(args);
    fputc('\n', f);
    fclose(f);
}

void FfmpegLogCallback(void* context, int level, const char* format, va_list args) {
    (void)context;
    // FFmpeg hands every message over whatever its own level setting says; this is the filter.
    if (level > kFfmpegMostVerboseLevel)
        return;
    FILE* f = OpenLog();
    if (!f)
        return;
    fputs(kFfmpegPrefix, f);
    vfprintf(f, format, args);
    fclose(f);
}
