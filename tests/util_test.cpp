// The log, the playback clock, the string utilities, the protocol list rule and the lyrics
// settings load, called directly.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <winioctl.h>

#include <string>

#include "engine/clock.h"
#include "engine/log.h"
#include "engine/strutil.h"
#include "lyrics/lyrics_settings.h"
#include "plugin/host_api.h"
#include "plugin/protocol_list.h"
#include "test_support.h"
#include "video/video_state.h"

static void CallFfmpegLog(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FfmpegLogCallback(NULL, level, format, args);
    va_end(args);
}

static std::string ReadLogText(void) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    std::string text;
    FILE* f = fopen((std::string(dir) + "quenvo-video.log").c_str(), "r");  // text mode
    if (!f)
        return text;
    int c;
    while ((c = fgetc(f)) != EOF)
        text += (char)c;
    fclose(f);
    return text;
}

TEST(Log, EachLineGetsExactlyOneLineFeed) {
    UseFreshTempFolder("log");
    LogLine("first %d", 1);
    LogLine("second %s %lld", "x", 1LL << 40);
    EXPECT_EQ(ReadLogText(), "first 1\nsecond x 1099511627776\n");
}

TEST(Log, FfmpegLevelFilter) {
    struct Case {
        int level;
        bool written;
    } cases[] = {{48, false}, {40, false}, {33, false}, {32, true}, {24, true}, {16, true}, {0, true}, {-8, true}};
    for (const Case& c : cases) {
        UseFreshTempFolder("ff");
        CallFfmpegLog(c.level, "msg %d\n", c.level);
        std::string expected = c.written ? "  ff: msg " + std::to_string(c.level) + "\n" : "";
        EXPECT_EQ(ReadLogText(), expected) << "level " << c.level;
    }
}

TEST(Log, FfmpegPiecesShareOneLineAndContextIsIgnored) {
    UseFreshTempFolder("ffpieces");
    CallFfmpegLog(32, "part one ");
    CallFfmpegLog(32, "part two\n");
    EXPECT_EQ(ReadLogText(), "  ff: part one   ff: part two\n");
}

static DWORD gLogTicks;
static DWORD WINAPI LogTicks(void) {
    return gLogTicks;
}

// A message that floods (a decoder failing on every packet) is written once, then counted; the
// count goes out once a second, and before the next other message.
TEST(Log, RepeatedFfmpegMessagesAreCountedOncePerSecond) {
    UseFreshTempFolder("ffrepeat");
    gTickSource = LogTicks;
    struct Step {
        DWORD tick;
        const char* message;
    } steps[] = {
        {1000, "flood\n"}, {1001, "flood\n"}, {1500, "flood\n"}, {1999, "flood\n"},
        {2000, "flood\n"},  // a second on: the count, this one included, and not the message
        {2100, "flood\n"},
        {2200, "other\n"},  // the count first, then the other message
        {2300, "other\n"}, {2301, "flood\n"},
    };
    for (const Step& s : steps) {
        gLogTicks = s.tick;
        CallFfmpegLog(24, "%s", s.message);
    }
    gTickSource = GetTickCount;
    EXPECT_EQ(ReadLogText(),
              "  ff: flood\n"
              "  ff: last message repeated 4 times\n"
              "  ff: last message repeated 1 times\n"
              "  ff: other\n"
              "  ff: last message repeated 1 times\n"
              "  ff: flood\n");
}

static DWORD WINAPI LogFromAnotherThread(void*) {
    LogLine("other thread");
    return 0;
}

// Under a hold (the video lock) lines are only formatted; they reach the file, in order and
// through the FFmpeg throttle, when the outermost hold ends. Other threads write straight on.
TEST(Log, HeldLinesAreWrittenWhenTheHoldEnds) {
    UseFreshTempFolder("hold");
    LogHold outer, inner;
    LogHoldBegin(&outer);
    LogLine("held %d", 1);
    LogHoldBegin(&inner);
    CallFfmpegLog(16, "decoder says %s\n", "no");
    CallFfmpegLog(16, "decoder says %s\n", "no");
    LogHoldEnd(&inner);
    HANDLE other = CreateThread(NULL, 0, LogFromAnotherThread, NULL, 0, NULL);
    WaitForSingleObject(other, INFINITE);
    CloseHandle(other);
    EXPECT_EQ(ReadLogText(), "other thread\n") << "nothing of the hold written yet";
    LogLine("held %d", 2);
    LogHoldEnd(&outer);
    LogLine("after");
    CallFfmpegLog(16, "next\n");
    EXPECT_EQ(ReadLogText(), "other thread\nheld 1\n  ff: decoder says no\n"
                             "  ff: last message repeated 1 times\nheld 2\nafter\n  ff: next\n");
}

// The count of a flood that has ended is written all the same: before the next line of our own
// (after which the message, should it come again, is written anew), at the end of a callback, or by
// the periodic flush once a second has passed since the flood began, and not before.
TEST(Log, TheCountOfAFloodThatEndsIsWritten) {
    struct Case {
        const char* name;
        void (*end)(void);
        const char* expected;
    } cases[] = {
        {"a line of our own", [] { LogLine("next"); CallFfmpegLog(24, "flood\n"); },
         "  ff: flood\n  ff: last message repeated 2 times\nnext\n  ff: flood\n"},
        {"the end of a callback", [] { LogFlushRepeats(true); },
         "  ff: flood\n  ff: last message repeated 2 times\n"},
        {"the periodic flush within the second", [] { gLogTicks += 999; LogFlushStaleRepeats(); },
         "  ff: flood\n"},
        {"the periodic flush a second on, then the flood again",
         [] {
             gLogTicks += 1000;
             LogFlushStaleRepeats();
             LogFlushStaleRepeats();  // nothing more pending
             CallFfmpegLog(24, "flood\n");  // still the last message: counted again
             gLogTicks += 1000;
             LogFlushStaleRepeats();
         },
         "  ff: flood\n  ff: last message repeated 2 times\n  ff: last message repeated 1 times\n"},
    };
    gTickSource = LogTicks;
    for (const Case& c : cases) {
        LogLine("a line of our own ends what came before");
        UseFreshTempFolder("ffends");
        gLogTicks = 10000;
        for (int i = 0; i < 3; i++)
            CallFfmpegLog(24, "flood\n");
        EXPECT_EQ(ReadLogText(), "  ff: flood\n") << c.name << ": counted, not written yet";
        c.end();
        EXPECT_EQ(ReadLogText(), c.expected) << c.name;
    }
    gTickSource = GetTickCount;
}

TEST(Log, MissingFolderDropsTheLineOnly) {
    UseFreshTempFolder("gone");
    SetEnvironmentVariableA("TMP", "C:\\no\\such\\folder\\");
    SetEnvironmentVariableA("TEMP", "C:\\no\\such\\folder\\");
    LogLine("dropped");  // must neither crash nor block
    UseFreshTempFolder("back");
    LogLine("kept");
    EXPECT_EQ(ReadLogText(), "kept\n");
}

static std::string ReadTempFile(const char* name) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    std::string bytes;
    ReadFileBytes(std::string(dir) + name, &bytes);
    return bytes;
}

TEST(Log, MovedAsideOncePastItsBound) {
    UseFreshTempFolder("rotate");
    const std::string text(16000, 'x');  // few lines, few opens of the file
    LogLine("%s", text.c_str());
    const size_t perLine = ReadTempFile("quenvo-video.log").size();  // the line end as written
    ASSERT_GT(perLine, text.size());
    // The line that takes the log past the bound is the last one of it.
    const size_t lines = kLogRotateBytes / perLine + 1;
    for (size_t i = 1; i < lines; i++)
        LogLine("%s", text.c_str());
    EXPECT_EQ(ReadTempFile("quenvo-video.old.log").size(), lines * perLine);
    EXPECT_EQ(ReadTempFile("quenvo-video.log"), "");
    LogLine("first of the new log");
    const size_t first = ReadTempFile("quenvo-video.log").size();
    ASSERT_GT(first, 0u);

    // Next time round the older copy is replaced: only one is kept. An FFmpeg message that comes
    // in pieces and passes the bound stays whole, in the log that its last piece ends.
    for (size_t size = first; size + perLine <= kLogRotateBytes; size += perLine)
        LogLine("%s", text.c_str());
    CallFfmpegLog(32, "%s", text.c_str());
    EXPECT_EQ(ReadTempFile("quenvo-video.old.log").size(), lines * perLine);
    CallFfmpegLog(32, "end\n");
    std::string old = ReadTempFile("quenvo-video.old.log");
    EXPECT_EQ(old.rfind("first of the new log", 0), 0u);
    EXPECT_NE(old.find("  ff: " + text + "  ff: end"), std::string::npos);
    EXPECT_EQ(old.back(), '\n');
    EXPECT_EQ(ReadTempFile("quenvo-video.log"), "");
}

// A log that is already past 2 GiB (where a 32-bit file position ends) is moved aside like any
// other; a sparse file makes that size cheap.
TEST(Log, MovedAsideWhenPast2GiB) {
    const std::string dir = UseFreshTempFolder("huge");
    const std::string log = dir + "quenvo-video.log", old = dir + "quenvo-video.old.log";
    struct Remove {
        const std::string &a, &b;
        ~Remove() { DeleteFileA(a.c_str()), DeleteFileA(b.c_str()); }
    } remove{log, old};
    HANDLE h = CreateFileA(log.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD ignored;
    DeviceIoControl(h, FSCTL_SET_SPARSE, NULL, 0, NULL, 0, &ignored, NULL);
    LARGE_INTEGER end;
    end.QuadPart = (2ll << 30) + 4096;
    BOOL sized = SetFilePointerEx(h, end, NULL, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    ASSERT_TRUE(sized);

    LogLine("one more line");
    WIN32_FILE_ATTRIBUTE_DATA moved;
    ASSERT_TRUE(GetFileAttributesExA(old.c_str(), GetFileExInfoStandard, &moved))
        << "not moved aside";
    EXPECT_GE((long long)moved.nFileSizeHigh << 32 | moved.nFileSizeLow, end.QuadPart);
    LogLine("first of the new log");
    EXPECT_EQ(ReadLogText(), "first of the new log\n");
}

static DWORD gFakeTicks;
static DWORD WINAPI FakeTicks(void) {
    return gFakeTicks;
}

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        VideoInitLock();
        gTickSource = FakeTicks;
    }
    void TearDown() override { gTickSource = GetTickCount; }
};

TEST_F(ClockTest, RunsOnWithTicksAcrossTheWrap) {
    struct Case {
        DWORD setAt, readAt;
    } cases[] = {{1000, 1500}, {0xFFFFFF00u, 0xFFFFFF00u + 500}, {0xFFFFFFFFu, 499}};
    for (const Case& c : cases) {
        gFakeTicks = c.setAt;
        ClockSet(10.0);
        gFakeTicks = c.readAt;
        EXPECT_DOUBLE_EQ(ClockNow(), 10.5) << "set at tick " << c.setAt;
    }
}

TEST_F(ClockTest, SetIgnoresValuesOutsideItsRange) {
    struct Case {
        double value;
        bool taken;
    } cases[] = {{1e7, false},        {-1e6, false},  {NAN, false},      {INFINITY, false},
                 {-INFINITY, false},  {9999999.5, true}, {-999999.5, true}, {0.0, true}};
    for (const Case& c : cases) {
        gFakeTicks = 5000;
        ClockSet(42.0);
        ClockSet(c.value);
        double now = ClockNow();
        if (c.taken)
            EXPECT_DOUBLE_EQ(now, c.value) << c.value;
        else
            EXPECT_DOUBLE_EQ(now, 42.0) << c.value;
    }
}

// While the host does not play the clock stands: it keeps the time reached, takes new settings
// as they come, and runs on from where it stood once the host plays again.
TEST_F(ClockTest, StandsStillWhileTheHostIsNotPlaying) {
    gFakeTicks = 500;
    ClockSet(10.0);
    gFakeTicks = 1000;
    ClockSetRunning(false);
    gFakeTicks = 3000;
    EXPECT_DOUBLE_EQ(ClockNow(), 10.5);
    ClockSetRunning(false);
    gFakeTicks = 3500;
    EXPECT_DOUBLE_EQ(ClockNow(), 10.5) << "stopping again changes nothing";
    ClockSet(20.0);
    gFakeTicks = 4000;
    EXPECT_DOUBLE_EQ(ClockNow(), 20.0) << "a setting while stopped stands too";
    ClockSetRunning(true);
    gFakeTicks = 4250;
    ClockSetRunning(true);
    gFakeTicks = 4500;
    EXPECT_DOUBLE_EQ(ClockNow(), 20.5) << "runs on from the standing time";
}

TEST(Strings, Utf8ToWide) {
    wchar_t* empty = Utf8ToWide("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], L'\0');
    free(empty);
    wchar_t* text = Utf8ToWide("a\xC3\xA9\xE6\xAD\x8C\xF0\x9F\x8E\xB5");  // a, e-acute, a CJK sign, a U+1F3B5
    ASSERT_NE(text, nullptr);
    const wchar_t expected[] = {L'a', 0xE9, 0x6B4C, 0xD83C, 0xDFB5, 0};
    EXPECT_EQ(memcmp(text, expected, sizeof(expected)), 0);
    free(text);
}

TEST(Strings, DupBytesKeepsNulsAndTerminates) {
    char* none = DupBytes("", 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], '\0');
    free(none);
    char* bytes = DupBytes("a\0b", 3);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(memcmp(bytes, "a\0b\0", 4), 0);
    free(bytes);
    char* copy = DupString("copy");
    EXPECT_STREQ(copy, "copy");
    free(copy);
}

TEST(Strings, CopyBounded) {
    struct Case {
        size_t size;
        const char* source;
        const char* expected;
    } cases[] = {{1, "abc", ""}, {4, "abc", "abc"}, {3, "abc", "ab"}, {8, "", ""}, {8, "ab", "ab"}};
    for (const Case& c : cases) {
        char buffer[16];
        memset(buffer, 'x', sizeof(buffer));
        CopyBounded(buffer, c.size, c.source);
        EXPECT_STREQ(buffer, c.expected) << "size " << c.size << " source " << c.source;
        for (size_t i = strlen(c.expected); i < c.size; i++)
            EXPECT_EQ(buffer[i], '\0') << "padding at " << i << " for size " << c.size;
        EXPECT_EQ(buffer[c.size], 'x') << "wrote past size " << c.size;
    }
}

TEST(ProtocolList, SkipsNamesThatNoLongerFitAndKeepsShorterOnes) {
    char list[kProtocolListSize] = {0};
    std::string expected;
    // 39 names of 9 letters plus a space fill 390 bytes.
    for (int i = 0; i < 39; i++) {
        char name[16];
        snprintf(name, sizeof(name), "proto%04d", i);
        AppendProtocolName(list, name);
        expected += std::string(name) + " ";
    }
    ASSERT_EQ(strlen(list), 390u);
    AppendProtocolName(list, "toolongname");  // 390 + 11 + 2 > 399: left out whole
    AppendProtocolName(list, "seven77");      // 390 + 7 + 2 = 399: still fits
    expected += "seven77 ";
    AppendProtocolName(list, "a");            // 398 + 1 + 2 > 399
    EXPECT_EQ(std::string(list), expected);
    EXPECT_EQ(list[strlen(list) - 1], ' ');
}

// A settings store in memory for the lyrics settings load.
struct StoredValue {
    const char* key;
    const char* text;  // NULL for an integer
    int number;
};
static const StoredValue* gStore;
static size_t gStoreCount;

static const StoredValue* FindStored(const char* section, const char* key) {
    if (strcmp(section, "FFmpeg video") != 0)
        return NULL;
    for (size_t i = 0; i < gStoreCount; i++)
        if (strcmp(gStore[i].key, key) == 0)
            return &gStore[i];
    return NULL;
}
static BOOL WINAPI StoreGetString(const char* section, const char* key, char* buffer, DWORD size) {
    const StoredValue* v = FindStored(section, key);
    if (!v || !v->text)
        return FALSE;
    // Fill the whole buffer without a terminator when the text is longer, as a careless host may.
    size_t n = strlen(v->text);
    memcpy(buffer, v->text, n < size ? n + 1 : size);
    return TRUE;
}
static BOOL WINAPI StoreGetInt(const char* section, const char* key, int* value) {
    const StoredValue* v = FindStored(section, key);
    if (!v || v->text)
        return FALSE;
    *value = v->number;
    return TRUE;
}

TEST(LyricsSettingsLoad, RangesAndDefaults) {
    HostConfigFunctions config = {};
    config.GetConfigString = StoreGetString;
    config.GetConfigInt = StoreGetInt;

    gHostConfig = NULL;
    LoadLyricsSettings();
    EXPECT_EQ(memcmp(&LyricsSettings, &DefaultLyricsSettings, sizeof(LyricsSettings)), 0);

    std::string longFont(80, 'F');
    struct Case {
        std::vector<StoredValue> store;
        int fontSize, offset, useService;
        unsigned color;
        std::string font, url;
    } cases[] = {
        {{{"FontSize", NULL, 7}, {"OffsetTenths", NULL, -601}}, 18, 0, 1, 0x0000FF88u, "SimSun", DefaultLyricsSettings.ServiceURL},
        {{{"FontSize", NULL, 73}, {"OffsetTenths", NULL, 601}}, 18, 0, 1, 0x0000FF88u, "SimSun", DefaultLyricsSettings.ServiceURL},
        {{{"FontSize", NULL, 8}, {"OffsetTenths", NULL, -600}, {"UseService", NULL, 5}}, 8, -600, 1, 0x0000FF88u, "SimSun", DefaultLyricsSettings.ServiceURL},
        {{{"FontSize", NULL, 72}, {"OffsetTenths", NULL, 600}, {"UseService", NULL, 0}}, 72, 600, 0, 0x0000FF88u, "SimSun", DefaultLyricsSettings.ServiceURL},
        {{{"CurColor", NULL, (int)0x7F123456}, {"ServiceURL", "", 0}}, 18, 0, 1, 0x7F123456u, "SimSun", ""},
        {{{"FontName", longFont.c_str(), 0}}, 18, 0, 1, 0x0000FF88u, std::string(63, 'F'), DefaultLyricsSettings.ServiceURL},
    };
    gHostConfig = &config;
    int i = 0;
    for (const Case& c : cases) {
        gStore = c.store.data();
        gStoreCount = c.store.size();
        LoadLyricsSettings();
        EXPECT_EQ(LyricsSettings.FontSize, c.fontSize) << "case " << i;
        EXPECT_EQ(LyricsSettings.OffsetTenths, c.offset) << "case " << i;
        EXPECT_EQ(LyricsSettings.UseService, c.useService) << "case " << i;
        EXPECT_EQ(LyricsSettings.CurColor, c.color) << "case " << i;
        EXPECT_EQ(std::string(LyricsSettings.FontName), c.font) << "case " << i;
        EXPECT_EQ(std::string(LyricsSettings.ServiceURL), c.url) << "case " << i;
        i++;
    }
    gHostConfig = NULL;
}
