// The lyrics state as its users drive it: lines installed by ParseLrc under the lyrics lock the
// way discovery and the fetch thread do, and the sidecar path of a UTF-8 track path.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "lyrics/lyrics_state.h"
#include "lyrics/sidecar_path.h"

namespace {

// What discovery and the fetch thread do with a text that passed LooksLikeLrc.
int InstallLrc(const char* lrc) {
    EnterCriticalSection(&gLyricsLock);
    int count = InstallLyrics(lrc);
    LeaveCriticalSection(&gLyricsLock);
    return count;
}

// The lines as a paint would copy them, "time text" per line.
std::string InstalledLines(void) {
    std::string shown;
    EnterCriticalSection(&gLyricsLock);
    for (int i = 0; i < LyricsState.lineCount; i++)
        shown += std::to_string(LyricsState.lines[i].time) + " " + LyricsState.lines[i].text + "\n";
    LeaveCriticalSection(&gLyricsLock);
    return shown;
}

class LyricsStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeCriticalSection(&gLyricsLock); }
    static void TearDownTestSuite() { DeleteCriticalSection(&gLyricsLock); }
    // As Close does.
    void TearDown() override {
        NewLyricsGeneration();
    }
};

}  // namespace

TEST_F(LyricsStateTest, ParseInstallsLinesAndLeavesCountStateAndGenerationToTheCaller) {
    EnterCriticalSection(&gLyricsLock);
    LyricsState.state = 1;  // a fetch is under way
    LONG generation = LyricsState.generation;
    int count = ParseLrc("[ti:Song]\n[00:02.50]two\r\n[00:01]one\n");
    EXPECT_EQ(count, 2);
    ASSERT_NE(LyricsState.lines, nullptr);
    EXPECT_EQ(LyricsState.lineCount, 0);
    EXPECT_EQ(LyricsState.state, 1);
    EXPECT_EQ(LyricsState.generation, generation);
    LyricsState.lineCount = count;
    LyricsState.state = 2;
    LeaveCriticalSection(&gLyricsLock);
    EXPECT_EQ(InstalledLines(), "1.000000 one\n2.500000 two\n");
}

TEST_F(LyricsStateTest, NewTextReplacesTheLinesAndATextWithoutLinesLeavesNone) {
    ASSERT_EQ(InstallLrc("[00:01]old one\n[00:02]old two"), 2);
    EXPECT_EQ(LyricsState.state, 2);
    // Every line of a 17-line text (one growth of the array) is installed.
    std::string lrc;
    for (int i = 17; i >= 1; i--)
        lrc += "[00:" + std::to_string(10 + i) + "]new " + std::to_string(i) + "\n";
    ASSERT_EQ(InstallLrc(lrc.c_str()), 17);
    std::string expected;
    for (int i = 1; i <= 17; i++)
        expected += std::to_string(10 + i) + ".000000 new " + std::to_string(i) + "\n";
    EXPECT_EQ(InstalledLines(), expected);

    EXPECT_EQ(InstallLrc("[00:05]\n[ar:Someone]\n"), 0);
    EnterCriticalSection(&gLyricsLock);
    EXPECT_EQ(LyricsState.lines, nullptr);
    EXPECT_EQ(LyricsState.state, 0);
    LeaveCriticalSection(&gLyricsLock);
}

TEST(SidecarPathFor, ConvertsTheUtf8PathAndReplacesTheExtension) {
    struct Case {
        const char* track;
        const wchar_t* sidecar;
    } cases[] = {
        {"C:\\M\xC3\xBAsica\\canci\xC3\xB3n.flac", L"C:\\M\u00FAsica\\canci\u00F3n.lrc"},
        {"C:\\Mu.sic\\\xF0\x9F\x9C\xBC", L"C:\\Mu.sic\\\U0001F73C.lrc"},
        {"D:/Music/live.2019.flac", L"D:/Music/live.2019.lrc"},
        {"", L".lrc"},
    };
    for (const Case& c : cases) {
        wchar_t* sidecar = SidecarPathFor(c.track);
        ASSERT_NE(sidecar, nullptr) << c.track;
        EXPECT_EQ(std::wstring(sidecar), std::wstring(c.sidecar)) << c.track;
        free(sidecar);
    }
}
