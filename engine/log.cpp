#include "engine/log.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

static const char kLogFileName[] = "quenvo-video.log";
static const char kOldLogFileName[] = "quenvo-video.old.log";
static const char kFfmpegPrefix[] = "  ff: ";
static const int kFfmpegMostVerboseLevel = 32;  // AV_LOG_INFO
static const DWORD kTempPathRoom = 300;

static volatile LONG gRotating;  // one thread at a time moves the log aside

// The log's path in the temporary folder; false when there is no folder or it does not fit.
static bool LogPath(char* path, const char* name, size_t nameSize) {
    DWORD n = GetTempPathA(kTempPathRoom, path);
    if (n == 0 || n >= kTempPathRoom)
        return false;
    memcpy(path + n, name, nameSize);
    return true;
}

// Opens the log for appending, or NULL when there is no temporary folder or the file can't be
// opened; either way only this one line is lost.
static FILE* OpenLog(void) {
    char path[kTempPathRoom + sizeof(kLogFileName)];
    if (!LogPath(path, kLogFileName, sizeof(kLogFileName)))
        return NULL;
    return fopen(path, "a");
}

// Once the log has grown past kLogRotateBytes, it becomes the one older copy (replacing the one
// before) and the next line begins a new log. Called after a whole line, with the file closed.
// Another thread may have moved it aside meanwhile, so the size is asked again while this thread
// alone rotates; a thread that has the file open makes the move fail, and a later line tries again.
static void RotateIfLarge(long size) {
    if (size < 0 || (unsigned long)size <= kLogRotateBytes)
        return;
    if (InterlockedExchange(&gRotating, 1) != 0)
        return;
    char path[kTempPathRoom + sizeof(kLogFileName)];
    char old[kTempPathRoom + sizeof(kOldLogFileName)];
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (LogPath(path, kLogFileName, sizeof(kLogFileName)) &&
        LogPath(old, kOldLogFileName, sizeof(kOldLogFileName)) &&
        GetFileAttributesExA(path, GetFileExInfoStandard, &data) &&
        (data.nFileSizeHigh != 0 || data.nFileSizeLow > kLogRotateBytes))
        MoveFileExA(path, old, MOVEFILE_REPLACE_EXISTING);
    InterlockedExchange(&gRotating, 0);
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
    long size = fflush(f) == 0 ? ftell(f) : -1;  // flushed: appended, so at the file's end
    fclose(f);
    RotateIfLarge(size);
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
    long size = fflush(f) == 0 ? ftell(f) : -1;
    fclose(f);
    // A message that comes in pieces is moved aside only after its last piece, the one that
    // carries the line end.
    size_t length = strlen(format);
    if (length > 0 && format[length - 1] == '\n')
        RotateIfLarge(size);
}
