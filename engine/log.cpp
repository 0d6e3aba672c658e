#include "engine/log.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "engine/clock.h"

static const char kLogFileName[] = "quenvo-video.log";
static const char kOldLogFileName[] = "quenvo-video.old.log";
static const char kFfmpegPrefix[] = "  ff: ";
static const char kFfmpegRepeated[] = "last message repeated %d times\n";
static const int kFfmpegMostVerboseLevel = 32;  // AV_LOG_INFO
static const DWORD kTempPathRoom = 300;
// A message that repeats is written at most once in this many milliseconds.
static const DWORD kRepeatWindowMs = 1000;

// The slot of each thread's hold (NULL when its lines go straight to the file). A Windows TLS
// slot rather than a thread_local: FFmpeg's own threads log too, and a slot needs nothing freed
// when they end.
static DWORD gHoldSlot = TLS_OUT_OF_INDEXES;
static INIT_ONCE gHoldSlotOnce = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK AllocHoldSlot(INIT_ONCE*, void*, void**) {
    gHoldSlot = TlsAlloc();
    return TRUE;
}

static LogHold* CurrentHold(void) {
    InitOnceExecuteOnce(&gHoldSlotOnce, AllocHoldSlot, NULL, NULL);
    return gHoldSlot == TLS_OUT_OF_INDEXES ? NULL : (LogHold*)TlsGetValue(gHoldSlot);
}

// The FFmpeg message throttle.
static SRWLOCK gRepeatLock = SRWLOCK_INIT;
// -- guarded by gRepeatLock
static std::string gLastMessage;  // the last message written, if nothing was written after it
static int gRepeats;              // identical messages since then, not written
static DWORD gWindowTick;         // when the last message or count was written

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
// size is what the write left, -1 when unknown (then the file system is asked).
static void RotateIfLarge(long long size) {
    if (size >= 0 && size <= (long long)kLogRotateBytes)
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

// Appends text to the log; a text that ends a line may move the log aside afterwards.
static void WriteText(const std::string& text) {
    FILE* f = OpenLog();
    if (!f)
        return;
    fwrite(text.data(), 1, text.size(), f);
    // Flushed, the position is the file's end. ftell's long would give -1 past 2 GiB.
    long long size = fflush(f) == 0 ? _ftelli64(f) : -1;
    fclose(f);
    // A message that comes in pieces is moved aside only after its last piece, the one that
    // carries the line end.
    if (!text.empty() && text.back() == '\n')
        RotateIfLarge(size);
}

static std::string Format(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(NULL, 0, format, measure);
    va_end(measure);
    if (n <= 0)
        return std::string();
    std::string text((size_t)n + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize((size_t)n);
    return text;
}

static std::string RepeatCountText(int repeats) {
    char count[64];
    snprintf(count, sizeof(count), kFfmpegRepeated, repeats);
    return kFfmpegPrefix + std::string(count);
}

// Before a line that is not FFmpeg's: the count still pending, if any, to be written first. The
// message after such a line is written again, not counted, so that "last message" is always the
// line above.
static std::string EndRepeats(void) {
    std::string out;
    AcquireSRWLockExclusive(&gRepeatLock);
    if (gRepeats > 0)
        out = RepeatCountText(gRepeats);
    gRepeats = 0;
    gLastMessage.clear();
    ReleaseSRWLockExclusive(&gRepeatLock);
    return out;
}

// Writes a line that is not FFmpeg's, after the count still pending.
static void WriteLine(const std::string& line) {
    WriteText(EndRepeats() + line);
}

void LogLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (LogHold* hold = CurrentHold()) {
        hold->lines.emplace_back(false, Format(format, args) + "\n");
        va_end(args);
        return;
    }
    std::string line = Format(format, args) + "\n";
    va_end(args);
    WriteLine(line);
}

// Passes one FFmpeg message through the throttle and writes what it lets out.
static void WriteFfmpegMessage(const std::string& message) {
    std::string out;
    AcquireSRWLockExclusive(&gRepeatLock);
    DWORD now = gTickSource();
    bool again = !gLastMessage.empty() && message == gLastMessage;
    if (again && now - gWindowTick < kRepeatWindowMs) {
        gRepeats++;
    } else {
        if (again)
            gRepeats++;  // this one is counted, not written: one line a second for a flood
        if (gRepeats > 0)
            out = RepeatCountText(gRepeats);
        if (!again) {
            out += kFfmpegPrefix;
            out += message;
            gLastMessage = message;
        }
        gRepeats = 0;
        gWindowTick = now;
    }
    ReleaseSRWLockExclusive(&gRepeatLock);
    if (!out.empty())
        WriteText(out);
}

// Writes the pending count, when there is one (and with staleOnly, when its second has passed).
// The message stays the last one: should it come again, it is counted afresh. With wait false it
// gives up rather than wait for the throttle's lock.
static void FlushRepeats(bool staleOnly, bool wait) {
    if (wait)
        AcquireSRWLockExclusive(&gRepeatLock);
    else if (!TryAcquireSRWLockExclusive(&gRepeatLock))
        return;
    std::string out;
    // The common case, nothing pending, asks no clock.
    if (gRepeats > 0) {
        DWORD now = gTickSource();
        if (!staleOnly || now - gWindowTick >= kRepeatWindowMs) {
            out = RepeatCountText(gRepeats);
            gRepeats = 0;
            gWindowTick = now;
        }
    }
    ReleaseSRWLockExclusive(&gRepeatLock);
    if (!out.empty())
        WriteText(out);
}

void LogFlushRepeats(bool wait) {
    FlushRepeats(false, wait);
}

void LogFlushStaleRepeats(void) {
    FlushRepeats(true, true);
}

void FfmpegLogCallback(void* context, int level, const char* format, va_list args) {
    (void)context;
    // FFmpeg hands every message over whatever its own level setting says; this is the filter.
    if (level > kFfmpegMostVerboseLevel)
        return;
    std::string message = Format(format, args);
    if (LogHold* hold = CurrentHold()) {
        hold->lines.emplace_back(true, message);
        return;
    }
    WriteFfmpegMessage(message);
}

void LogHoldBegin(LogHold* hold) {
    hold->lines.clear();
    hold->outer = CurrentHold();
    if (gHoldSlot != TLS_OUT_OF_INDEXES)
        TlsSetValue(gHoldSlot, hold);
}

void LogHoldEnd(LogHold* hold) {
    if (gHoldSlot != TLS_OUT_OF_INDEXES)
        TlsSetValue(gHoldSlot, hold->outer);
    if (hold->outer) {
        for (auto& line : hold->lines)
            hold->outer->lines.push_back(std::move(line));
    } else {
        for (const auto& line : hold->lines) {
            if (line.first)
                WriteFfmpegMessage(line.second);
            else
                WriteLine(line.second);
        }
    }
    hold->lines.clear();
}
