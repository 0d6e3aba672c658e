#include "engine/log.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "engine/clock.h"

static const char kLogFileName[] = "quenvo-video.log";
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

// The FFmpeg message throttle, under gRepeatLock.
static SRWLOCK gRepeatLock = SRWLOCK_INIT;
static std::string gLastMessage;  // the last message written
static int gRepeats;              // identical messages since then, not written
static DWORD gWindowTick;         // when the last message or count was written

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

static void WriteText(const std::string& text) {
    FILE* f = OpenLog();
    if (!f)
        return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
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

void LogLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (LogHold* hold = CurrentHold()) {
        hold->lines.emplace_back(false, Format(format, args) + "\n");
        va_end(args);
        return;
    }
    FILE* f = OpenLog();
    if (f) {
        vfprintf(f, format, args);
        fputc('\n', f);
        fclose(f);
    }
    va_end(args);
}

// Passes one FFmpeg message through the throttle and writes what it lets out.
static void WriteFfmpegMessage(const std::string& message) {
    std::string out;
    AcquireSRWLockExclusive(&gRepeatLock);
    DWORD now = gTickSource();
    bool again = message == gLastMessage;
    if (again && now - gWindowTick < kRepeatWindowMs) {
        gRepeats++;
    } else {
        if (again)
            gRepeats++;  // this one is counted, not written: one line a second for a flood
        if (gRepeats > 0) {
            char count[64];
            snprintf(count, sizeof(count), kFfmpegRepeated, gRepeats);
            out = kFfmpegPrefix;
            out += count;
        }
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
                WriteText(line.second);
        }
    }
    hold->lines.clear();
}
