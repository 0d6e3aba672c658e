// Lyrics discovery at open, run the way Open runs it: sessions whose metadata is filled here,
// track files with ID3v2 tags and sidecar files written here byte by byte, the settings set per
// case, and the fetch thread replaced by one that keeps a copy of its request.
#include <gtest/gtest.h>

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "engine/media_session.h"
#include "lyrics/discovery.h"
#include "lyrics/lyrics_service.h"
#include "lyrics/lyrics_settings.h"
#include "lyrics/lyrics_state.h"
#include "test_support.h"

namespace {

// SetUp puts this address into the settings, so every fetch request and fetching log line in these
// tests names it.
const char kServiceUrl[] = "http://lyrics.test:88";
// The start of the log line written just before a fetch; the generation test polls for it.
const char kFetchingPrefix[] = "lrc: no local lyrics, fetching from ";

// ---- the fetch thread, replaced ------------------------------------------------------------------

CRITICAL_SECTION gRequestsLock;
// Filled on fetch threads and drained by Observe, both under gRequestsLock.
std::vector<LyricsFetchRequest> gRequests;

// Replaces LyricsFetchThread through gFetchThreadStart. It copies the request it is given and then
// frees the block, so no network is touched and each request can be checked afterwards.
DWORD WINAPI KeepRequest(void* request) {
    EnterCriticalSection(&gRequestsLock);
    gRequests.push_back(*(LyricsFetchRequest*)request);
    LeaveCriticalSection(&gRequestsLock);
    free(request);
    return 0;
}

// ---- sessions and files ----------------------------------------------------------------------------

std::wstring Wide(const std::string& utf8) {
    // The first call measures, with -1 counting the terminator. The second call fills, and the
    // resize drops that counted NUL.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, NULL, 0);
    std::wstring wide(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], n);
    wide.resize(n - 1);
    return wide;
}

void WriteFile(const std::string& utf8Path, const std::string& bytes) {
    // The wide API keeps UTF-8 names, such as the accented ones below, intact whatever the ANSI
    // code page.
    FILE* f = _wfopen(Wide(utf8Path).c_str(), L"wb");
    // ASSERT_NE returns from this helper only, so the calling test goes on after a failure.
    ASSERT_NE(f, nullptr) << utf8Path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string Be32(uint32_t v) {
    // A plain big-endian 32-bit number, the form in which an ID3v2.3 frame size is written.
    return {(char)(v >> 24), (char)(v >> 16 & 0xFF), (char)(v >> 8 & 0xFF), (char)(v & 0xFF)};
}

std::string Frame(const char* id, const std::string& payload) {
    // A 10-byte header (ID, size, two zero flag bytes) followed by the payload; a 10-byte payload
    // gives size bytes 00 00 00 0A.
    return std::string(id, 4) + Be32((uint32_t)payload.size()) + std::string(2, '\0') + payload;
}

// A version 2.3 tag and a few bytes after it, as a file would continue with audio.
std::string Id3Tag(const std::string& frames) {
    uint32_t size = (uint32_t)frames.size();
    // Version 3.0 and no flags, then the frames' size in four 7-bit groups: 300 bytes of frames
    // give 00 00 02 2C, since 2 × 128 + 44 = 300.
    std::string header = std::string("ID3\x03\0\0", 6) + (char)(size >> 21 & 0x7F) + (char)(size >> 14 & 0x7F) +
                         (char)(size >> 7 & 0x7F) + (char)(size & 0x7F);
    return header + frames + std::string(64, '\xFF');
}

// Prefixes text encoding byte 0, ISO-8859-1 in ID3v2.
std::string Latin(const std::string& text) { return std::string(1, '\0') + text; }

// Writes each code unit as two bytes, low byte first unless bigEndian. No byte-order mark is
// added, so cases prepend FF FE or FE FF themselves.
std::string Utf16(const std::u16string& text, bool bigEndian) {
    std::string bytes;
    for (char16_t u : text) {
        char low = (char)(u & 0xFF), high = (char)(u >> 8);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

// ---- what a run of discovery left --------------------------------------------------------------

struct Outcome {
    // In these tests 0 means no lyrics and no fetch, 1 a fetch started, and 2 lines installed.
    int state;
    std::string lines;  // "time text" per line
    LONG generation;
    std::vector<LyricsFetchRequest> requests;
    std::vector<std::string> log;

    bool Logged(const std::string& line) const {
        for (const std::string& l : log)
            if (l == line)
                return true;
        return false;
    }
    // Keeps only the lines that begin with "lrc:", each ended by a newline, so expectations ignore
    // other log output.
    std::string LrcLines() const {
        std::string all;
        for (const std::string& l : log)
            if (l.rfind("lrc:", 0) == 0)
                all += l + "\n";
        return all;
    }
};

// The handle is read under gFetchLock but waited on after leaving it, so the wait never holds that
// lock.
void WaitForFetchThread(void) {
    EnterCriticalSection(&gFetchLock);
    HANDLE thread = lastFetchThread;
    LeaveCriticalSection(&gFetchLock);
    if (thread) {
        // Waits up to ten seconds; a fetch thread still running after that fails the test.
        ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    }
}

// Waits for the fetch first so that its request is already in gRequests. It then copies state and
// lines under the lyrics lock and drains gRequests, so each Outcome holds only what the latest
// discovery sent.
Outcome Observe(void) {
    WaitForFetchThread();
    Outcome o;
    EnterCriticalSection(&gLyricsLock);
    o.state = LyricsState.state;
    o.generation = LyricsState.generation;
    for (int i = 0; i < LyricsState.lineCount; i++) {
        char time[32];
        // Two decimals: 2.5 s prints as "2.50 ", matching the expected texts.
        snprintf(time, sizeof time, "%.2f ", LyricsState.lines[i].time);
        o.lines += time + std::string(LyricsState.lines[i].text) + "\n";
    }
    LeaveCriticalSection(&gLyricsLock);
    EnterCriticalSection(&gRequestsLock);
    o.requests = gRequests;
    gRequests.clear();
    LeaveCriticalSection(&gRequestsLock);
    o.log = ReadLogLines();
    return o;
}

Outcome Discover(const char* path, FakeSession& s) {
    DiscoverLyrics(path, &s.session);
    return Observe();
}

class Discovery : public ::testing::Test {
protected:
    // The locks DllMain would make are made here, and every fetch goes to KeepRequest for the
    // whole suite. TearDownTestSuite puts LyricsFetchThread back and deletes the locks in reverse
    // order.
    static void SetUpTestSuite() {
        InitializeCriticalSection(&gLyricsLock);
        InitializeCriticalSection(&gFetchLock);
        InitializeCriticalSection(&gRequestsLock);
        gFetchThreadStart = KeepRequest;
    }
    static void TearDownTestSuite() {
        gFetchThreadStart = LyricsFetchThread;
        DeleteCriticalSection(&gRequestsLock);
        DeleteCriticalSection(&gFetchLock);
        DeleteCriticalSection(&gLyricsLock);
    }
    void SetUp() override {
        folder = UseFreshTempFolder("discovery");
        // Each case starts from the default settings with the service address set, so a discovery
        // that finds nothing local ends in one fetch request.
        LyricsSettings = DefaultLyricsSettings;
        strcpy(LyricsSettings.ServiceURL, kServiceUrl);
    }
    // As Close does.
    void TearDown() override {
        // A pending fetch finishes before the generation moves on and the requests are dropped, so
        // nothing leaks into the next test.
        WaitForFetchThread();
        NewLyricsGeneration();
        gRequests.clear();
    }
    // A fresh folder per case of a table, so that files and the log start empty.
    std::string Fresh() { return folder = UseFreshTempFolder("discovery"); }
    std::string folder;  // with a trailing backslash
};

}  // namespace

// ---- artist and title ---------------------------------------------------------------------------

TEST_F(Discovery, FileNameGivesArtistAndTitle) {
    // Traced through SplitTrackFileName: "Artist - .mp3" becomes the name "Artist - " with an
    // empty right part, so the title falls back to the whole name. In "A _ B - C" the " - " is
    // searched first and wins. " \tLeft  - \t Right " splits at the first " - " and keeps trailing
    // blanks, giving "Left " and "Right ". Dots in folder names are ignored.
    struct Case {
        std::string path;
        std::string artist;
        std::string title;
    } cases[] = {
        {"C:\\Music\\Some Artist - Some Song.mp3", "Some Artist", "Some Song"},
        {"C:\\Music\\Band _ Track.flac", "Band", "Track"},
        {"D:/Music/Track.ogg", "", "Track"},
        {"My.Song.mp3", "", "My.Song"},
        {"C:\\Music\\.mp3", "", ".mp3"},
        {"C:\\Music\\Artist - .mp3", "Artist", "Artist - "},
        {"C:\\Music\\A _ B - C.mp3", "A _ B", "C"},
        {"C:\\Music\\A - B - C.mp3", "A", "B - C"},
        {"C:\\Mu.sic\\ \tLeft  - \t Right .mp3", "Left ", "Right "},
        {"C:\\Mu.sic/noext", "", "noext"},
        // The name is cut at 511 bytes before its dot is looked for.
        {"C:\\Music\\" + std::string(600, 'n') + ".mp3", "", std::string(511, 'n')},
    };
    for (const Case& c : cases) {
        Fresh();
        FakeSession s;
        Outcome o = Discover(c.path.c_str(), s);
        // No sidecar or tag exists, so each case ends in exactly one fetch, whose request shows
        // the artist and title discovery chose.
        ASSERT_EQ(o.requests.size(), 1u) << c.path;
        EXPECT_EQ(o.requests[0].artist, c.artist) << c.path;
        EXPECT_EQ(o.requests[0].title, c.title) << c.path;
    }
}

TEST_F(Discovery, MetadataBeforeId3BeforeFileName) {
    // Each case writes an ID3 tag only when frames are given, and the file name "Band - Song"
    // supplies whatever neither metadata nor tag gives. Stream keys are written as "ARTIST" and
    // "Title", and the cases expect them to count.
    struct Case {
        const char* name;
        const char* formatArtist;
        const char* formatTitle;
        const char* streamArtist;
        const char* streamTitle;
        std::string id3Frames;  // empty: no file
        const char* artist;
        const char* title;
    } cases[] = {
        {"metadata artist, title from the file name", "Meta Artist", nullptr, nullptr, nullptr, "", "Meta Artist",
         "Song"},
        {"ID3 title without TPE1, artist from the file name", nullptr, nullptr, nullptr, nullptr,
         Frame("TIT2", Latin("Tag Title")), "Band", "Tag Title"},
        {"metadata title over the ID3 title", nullptr, "Meta Title", nullptr, nullptr,
         Frame("TPE1", Latin("Tag Artist")) + Frame("TIT2", Latin("Tag Title")), "Tag Artist", "Meta Title"},
        {"stream metadata after the format's; an empty value does not count", nullptr, "", "Stream Artist",
         "Stream Title", Frame("TPE1", Latin("Tag Artist")), "Stream Artist", "Stream Title"},
        {"format metadata before the stream's", "Format Artist", nullptr, "Stream Artist", nullptr, "",
         "Format Artist", "Song"},
        {"both from ID3", nullptr, nullptr, nullptr, nullptr,
         Frame("TPE1", Latin("Tag Artist")) + Frame("TIT2", Latin("Tag Title")), "Tag Artist", "Tag Title"},
    };
    for (const Case& c : cases) {
        std::string path = Fresh() + "Band - Song.mp3";
        if (!c.id3Frames.empty())
            WriteFile(path, Id3Tag(c.id3Frames));
        FakeSession s;
        if (c.formatArtist)
            s.FormatTag("artist", c.formatArtist);
        if (c.formatTitle)
            s.FormatTag("title", c.formatTitle);
        if (c.streamArtist)
            s.StreamTag("ARTIST", c.streamArtist);
        if (c.streamTitle)
            s.StreamTag("Title", c.streamTitle);
        Outcome o = Discover(path.c_str(), s);
        ASSERT_EQ(o.requests.size(), 1u) << c.name;
        EXPECT_STREQ(o.requests[0].artist, c.artist) << c.name;
        EXPECT_STREQ(o.requests[0].title, c.title) << c.name;
    }
}

// A frame's text through the system's converters: byte-order marks, trailing NULs, the first NUL
// inside, and the cut of long texts. A frame that gives nothing leaves the title to the file name.
TEST_F(Discovery, Id3FrameTextEncodings) {
    // 700 units, more than the 511 bytes a title holds, so the cut shows.
    std::u16string longUtf16(700, u'b');
    // Encoding 2 is big-endian UTF-16 without a mark; U+1D11E goes in as the surrogate pair D834
    // DD1E. "Ab", NUL, "Cd" stops at its NUL. Encoding 4 lies outside ID3's 0 to 3, and a frame of
    // only NULs is empty, so both fall back to the file name.
    struct Case {
        const char* name;
        std::string payload;
        std::string title;
    } cases[] = {
        {"encoding 1, FF FE, trailing NUL", "\x01\xFF\xFE" + Utf16(u"Beyonc\u00E9\u0000", false), "Beyonc\xC3\xA9"},
        {"encoding 1, FE FF", "\x01\xFE\xFF" + Utf16(u"\u00DCber", true), "\xC3\x9C" "ber"},
        {"encoding 2, a pair of surrogates", "\x02" + Utf16(u"Clef \U0001D11E", true), "Clef \xF0\x9D\x84\x9E"},
        {"encoding 1 up to its first NUL", "\x01" + Utf16(std::u16string(u"Ab\0Cd", 5), false), "Ab"},
        {"encoding 0 (ASCII in any ANSI code page)", Latin("Plain"), "Plain"},
        {"encoding 3 with trailing NULs", std::string("\x03\xE6\x97\xA5\xE6\x9C\xAC\0\0", 9),
         "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"encoding 1 over 511 units is cut", "\x01" + Utf16(longUtf16, false), std::string(511, 'b')},
        // Code-page and UTF-8 texts over 511 units are cut the same way rather than dropped.
        {"encoding 3 over 511 units is cut", "\x03" + std::string(600, 'c'), std::string(511, 'c')},
        {"encoding 0 over 511 units is cut", Latin(std::string(900, 'd')), std::string(511, 'd')},
        {"encoding 1 with the mark only: the file name", "\x01\xFF\xFE", "Name"},
        {"encoding 4: the file name", "\x04Four", "Name"},
        {"only NULs: the file name", std::string("\x01\0\0\0\0", 5), "Name"},
    };
    for (const Case& c : cases) {
        // "Name" has no separator, so it becomes the title whenever the frame gives nothing.
        std::string path = Fresh() + "Name.mp3";
        WriteFile(path, Id3Tag(Frame("TIT2", c.payload)));
        FakeSession s;
        Outcome o = Discover(path.c_str(), s);
        ASSERT_EQ(o.requests.size(), 1u) << c.name;
        EXPECT_EQ(o.requests[0].title, c.title) << c.name;
    }
}

// ---- local lyrics -------------------------------------------------------------------------------

TEST_F(Discovery, SidecarInEveryEncodingGivesTheSameLines) {
    // Each CJK character here has a zero byte in UTF-16, so that UTF-16 without a mark still has
    // as many zero bytes as others.
    const std::u16string text = u"[ti:Test]\n[00:01.00]\u4E00 one\r\n[00:02.50]\u5200 two\n";
    const std::string utf8 = "[ti:Test]\n[00:01.00]\xE4\xB8\x80 one\r\n[00:02.50]\xE5\x88\x80 two\n";
    const std::string gbk = "[ti:Test]\n[00:01.00]\xD2\xBB one\r\n[00:02.50]\xB5\xB6 two\n";
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"UTF-8", utf8},
        {"UTF-8 with a mark", "\xEF\xBB\xBF" + utf8},
        {"UTF-16 little-endian with a mark", "\xFF\xFE" + Utf16(text, false)},
        {"UTF-16 big-endian with a mark", "\xFE\xFF" + Utf16(text, true)},
        {"UTF-16 little-endian without a mark", Utf16(text, false)},
        {"code page 936", gbk},
    };
    // A lyrics tag is also set, so the expected times 1.00 and 2.50 (not 9.00) show that the
    // sidecar wins. The [ti:] line gives no lyric line and the CR LF ending reads like LF, hence
    // lines=2.
    for (const Case& c : cases) {
        // A non-ASCII track name, so the sidecar path must be built and opened in UTF-8.
        std::string track = Fresh() + "Canci\xC3\xB3n.mp3";
        WriteFile(folder + "Canci\xC3\xB3n.lrc", c.bytes);
        FakeSession s;
        s.FormatTag("lyrics", "[00:09]from the tag");
        Outcome o = Discover(track.c_str(), s);
        EXPECT_EQ(o.lines, "1.00 \xE4\xB8\x80 one\n2.50 \xE5\x88\x80 two\n") << c.name;
        EXPECT_EQ(o.state, 2) << c.name;
        EXPECT_EQ(o.LrcLines(), "lrc: sidecar lyrics lines=2\n") << c.name;
        // Local lyrics were found, so no fetch is asked for.
        EXPECT_TRUE(o.requests.empty()) << c.name;
    }
}

// The sidecar has text but no line that discovery takes as LRC, so it counts as absent and the
// comment tag's 3.00 line is used. Contrast LrcWithoutTimedLinesGoesStraightToTheFetch, where a
// sidecar with time tags but no text stops the search.
TEST_F(Discovery, SidecarThatIsNotLrcLeavesItToTheTags) {
    std::string track = folder + "Song.mp3";
    WriteFile(folder + "Song.lrc", "Just some words [0:1] and no time tag\n");
    FakeSession s;
    s.FormatTag("comment", "[00:03]from the tag");
    Outcome o = Discover(track.c_str(), s);
    EXPECT_EQ(o.lines, "3.00 from the tag\n");
    EXPECT_EQ(o.LrcLines(), "lrc: embedded lyrics lines=1\n");
}

// A sidecar is read whole; one above 16 MiB is passed over as if there were none, so the tags
// (and then the service) follow.
TEST_F(Discovery, SidecarAboveTheCapIsNotRead) {
    // 16 MiB is 16777216 bytes, so the case one byte above is logged as 16777217.
    const size_t kCap = 16 * 1024 * 1024;
    const std::string head = "[00:01]from the sidecar\n";
    struct Case {
        const char* name;
        size_t size;
        const char* lines;
        const char* log;
    } cases[] = {
        {"16 MiB exactly: read", kCap, "1.00 from the sidecar\n", "lrc: sidecar lyrics lines=1\n"},
        {"one byte more: the tags", kCap + 1, "3.00 from the tag\n",
         "lrc: sidecar too large (16777217 bytes), not read\nlrc: embedded lyrics lines=1\n"},
    };
    for (const Case& c : cases) {
        std::string track = Fresh() + "Song.mp3";
        // The rest is one long line without a time tag, which gives no lyric line.
        WriteFile(folder + "Song.lrc", head + std::string(c.size - head.size(), 'x'));
        FakeSession s;
        s.FormatTag("comment", "[00:03]from the tag");
        Outcome o = Discover(track.c_str(), s);
        EXPECT_EQ(o.lines, c.lines) << c.name;
        EXPECT_EQ(o.LrcLines(), c.log) << c.name;
    }
}

// A source with time tags but no text still ends the local search. The later sources are not tried
// and zero lines are logged. Discovery then goes straight to the fetch with artist and title from
// the file name, leaving state 1.
TEST_F(Discovery, LrcWithoutTimedLinesGoesStraightToTheFetch) {
    struct Case {
        const char* name;
        const char* sidecar;  // NULL: none
        const char* formatLyrics;
        const char* streamLyrics;
        const char* log;
    } cases[] = {
        {"sidecar without lines: the tags are not tried", "[00:01]\n[00:02] \t\n", "[00:05]tag", nullptr,
         "lrc: sidecar lyrics lines=0"},
        {"tag without lines: the stream's tag is not tried", nullptr, "[00:01]", "[00:05]stream tag",
         "lrc: embedded lyrics lines=0"},
    };
    for (const Case& c : cases) {
        std::string track = Fresh() + "Band - Song.mp3";
        if (c.sidecar)
            WriteFile(folder + "Band - Song.lrc", c.sidecar);
        FakeSession s;
        s.FormatTag("LYRICS", c.formatLyrics);
        if (c.streamLyrics)
            s.StreamTag("lyrics", c.streamLyrics);
        Outcome o = Discover(track.c_str(), s);
        EXPECT_EQ(o.LrcLines(), std::string(c.log) + "\n" + kFetchingPrefix + kServiceUrl +
                                    " (artist=\"Band\" title=\"Song\")\n")
            << c.name;
        EXPECT_EQ(o.lines, "") << c.name;
        EXPECT_EQ(o.state, 1) << c.name;
        EXPECT_EQ(o.requests.size(), 1u) << c.name;
    }
}

// Traced from the cases: the format's tags come before the stream's. Among one set's keys, lyrics
// comes before comment and unsynced_lyrics before SYNCLRC, in any letter case. A key such as title
// is no lyrics tag, and a value that is empty or not LRC is skipped.
TEST_F(Discovery, LyricsTagsInTheirOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> formatTags, streamTags;
        const char* lines;
    } cases[] = {
        {"a comment of the format", {{"comment", "[00:01]comment"}}, {}, "1.00 comment\n"},
        {"the stream's when the format has none", {{"title", "[00:01]not a lyrics tag"}},
         {{"SYNCLRC", "[00:02]stream"}}, "2.00 stream\n"},
        {"the format's before the stream's", {{"comment", "[00:01]format"}}, {{"LYRICS", "[00:02]stream"}},
         "1.00 format\n"},
        {"lyrics before comment, whatever the case of the key",
         {{"comment", "[00:01]comment"}, {"Lyrics", "[00:02]lyrics"}}, {}, "2.00 lyrics\n"},
        {"unsynced_lyrics before SYNCLRC", {{"SYNCLRC", "[00:01]sync"}, {"unsynced_lyrics", "[00:02]unsynced"}},
         {}, "2.00 unsynced\n"},
        {"a value that is not LRC or empty is passed over",
         {{"lyrics", "plain words"}, {"unsynced_lyrics", ""}, {"comment", "[00:03]comment"}}, {}, "3.00 comment\n"},
    };
    for (const Case& c : cases) {
        Fresh();
        FakeSession s;
        for (const auto& tag : c.formatTags)
            s.FormatTag(tag.first.c_str(), tag.second.c_str());
        for (const auto& tag : c.streamTags)
            s.StreamTag(tag.first.c_str(), tag.second.c_str());
        // No sidecar exists under this path, so the tags are the only local source.
        Outcome o = Discover("C:\\nowhere\\Track.flac", s);
        EXPECT_EQ(o.lines, c.lines) << c.name;
        EXPECT_EQ(o.state, 2) << c.name;
        EXPECT_EQ(o.LrcLines(), "lrc: embedded lyrics lines=1\n") << c.name;
        EXPECT_TRUE(o.requests.empty()) << c.name;
    }
}

// ---- the fetch ----------------------------------------------------------------------------------

TEST_F(Discovery, ServiceOffEndsWithoutLyrics) {
    // Either switch is enough: with the service unused, or used with an empty address, discovery
    // ends at state 0 with no request.
    struct Case {
        const char* name;
        int useService;
        const char* url;
    } cases[] = {
        {"service not used", 0, kServiceUrl},
        {"no service address", 1, ""},
    };
    for (const Case& c : cases) {
        Fresh();
        LyricsSettings.UseService = c.useService;
        strcpy(LyricsSettings.ServiceURL, c.url);
        FakeSession s;
        Outcome o = Discover("C:\\nowhere\\Band - Song.mp3", s);
        EXPECT_EQ(o.LrcLines(), "lrc: no local lyrics and service off -> none\n") << c.name;
        EXPECT_EQ(o.state, 0) << c.name;
        EXPECT_TRUE(o.requests.empty()) << c.name;
    }
}

TEST_F(Discovery, FetchRequestCarriesTheTrack) {
    // 1107 bytes, more than the 1023 that trackPath keeps.
    const std::string longPath = "C:\\" + std::string(1100, 'p') + ".mp3";
    struct Case {
        const char* name;
        const char* path;
        int network;
        int saveSetting;
        int saveSidecar;
        // saveSidecar in the request is 1 only for a local path with the setting on; no path, a
        // URL or a network file gives 0.
        std::string trackPath;
    } cases[] = {
        {"local track", "C:\\Music\\x.mp3", 0, 1, 1, "C:\\Music\\x.mp3"},
        {"local track, saving off", "C:\\Music\\x.mp3", 0, 0, 0, "C:\\Music\\x.mp3"},
        {"no path", nullptr, 0, 1, 0, ""},
        {"a URL", "http://radio.test/x.mp3", 0, 1, 0, "http://radio.test/x.mp3"},
        {"a network file", "C:\\Music\\x.mp3", 1, 1, 0, "C:\\Music\\x.mp3"},
        {"a long path is cut at 1023 bytes", longPath.c_str(), 0, 1, 1, longPath.substr(0, 1023)},
    };
    for (const Case& c : cases) {
        Fresh();
        LyricsSettings.SaveSidecar = c.saveSetting;
        FakeSession s;
        s.session.network = c.network;
        s.FormatTag("artist", "Some \"Artist\"");
        s.FormatTag("title", "T\xC3\xADtulo");
        Outcome o = Discover(c.path, s);
        EXPECT_EQ(o.state, 1) << c.name;
        ASSERT_EQ(o.requests.size(), 1u) << c.name;
        const LyricsFetchRequest& r = o.requests[0];
        EXPECT_STREQ(r.serviceUrl, kServiceUrl) << c.name;
        EXPECT_STREQ(r.artist, "Some \"Artist\"") << c.name;
        EXPECT_STREQ(r.title, "T\xC3\xADtulo") << c.name;
        EXPECT_EQ(std::string(r.trackPath, strnlen(r.trackPath, sizeof r.trackPath)), c.trackPath) << c.name;
        if (!c.path) {
            // With no path, every byte of trackPath is zero, not just the first.
            EXPECT_EQ(std::string(r.trackPath, sizeof r.trackPath), std::string(sizeof r.trackPath, '\0'))
                << c.name;
        }
        EXPECT_EQ(r.useService, 1) << c.name;
        EXPECT_EQ(r.saveSidecar, c.saveSidecar) << c.name;
        // The request carries the generation that discovery started, which is still the current
        // one since nothing else ran.
        EXPECT_EQ(r.generation, o.generation) << c.name;
        // The log quotes artist and title as they are; inner quotes are not escaped.
        EXPECT_EQ(o.LrcLines(), std::string(kFetchingPrefix) + kServiceUrl +
                                    " (artist=\"Some \"Artist\"\" title=\"T\xC3\xADtulo\")\n")
            << c.name;
    }
}

// Without its reference on the module a fetch thread could outlive the plug-in's code, and
// would let go of a reference it never took: no thread starts, the fetch is dropped and logged.
TEST_F(Discovery, FetchWithoutTheModuleReferenceIsDropped) {
    HANDLE before = lastFetchThread;
    // The hook is swapped for a captureless lambda, which converts to the function pointer, that
    // fails with ERROR_MOD_NOT_FOUND; the 126 in the expected log is that error code.
    BOOL (*takeReference)(HMODULE*) = gTakeModuleReference;
    gTakeModuleReference = [](HMODULE* module) -> BOOL {
        *module = NULL;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    };
    FakeSession s;
    Outcome o = Discover("C:\\nowhere\\Band - Song.mp3", s);
    // Restored right after the run and before any check, so the second discovery below uses the
    // real hook.
    gTakeModuleReference = takeReference;
    EXPECT_EQ(o.LrcLines(), std::string(kFetchingPrefix) + kServiceUrl +
                                " (artist=\"Band\" title=\"Song\")\n"
                                "lrc: fetch dropped: no reference on the plug-in module (error 126)\n");
    EXPECT_TRUE(o.requests.empty());
    EXPECT_EQ(o.state, 0);
    // No thread was made, so the last handle is still the one from before.
    EXPECT_EQ(lastFetchThread, before);

    // With the reference the same track's fetch starts.
    Outcome again = Discover("C:\\nowhere\\Band - Song.mp3", s);
    EXPECT_EQ(again.requests.size(), 1u);
    EXPECT_EQ(again.state, 1);
}

// A network file or a URL: no ID3 tag, file name or sidecar is read, even when they exist.
TEST_F(Discovery, NonLocalTrackReadsNothingFromDisk) {
    struct Case {
        const char* name;
        const char* prefix;
        int network;
    } cases[] = {
        {"network flag", "", 1},
        {"URL", "file://", 0},
    };
    for (const Case& c : cases) {
        std::string track = Fresh() + "Band - Song.mp3";
        WriteFile(track, Id3Tag(Frame("TPE1", Latin("Tag Artist")) + Frame("TIT2", Latin("Tag Title"))));
        WriteFile(folder + "Band - Song.lrc", "[00:01]sidecar\n");
        // With the prefix the path is a URL, even though the same file exists on disk.
        std::string path = c.prefix + track;

        FakeSession s;
        s.session.network = c.network;
        s.FormatTag("comment", "[00:02]embedded");
        // The comment tag still counts, but neither the sidecar nor the ID3 tag of the existing
        // file is read.
        Outcome o = Discover(path.c_str(), s);
        EXPECT_EQ(o.lines, "2.00 embedded\n") << c.name;
        EXPECT_EQ(o.LrcLines(), "lrc: embedded lyrics lines=1\n") << c.name;

        FakeSession bare;
        bare.session.network = c.network;
        // Without tags, no file name is used either: artist and title are empty, and no sidecar is
        // to be saved.
        o = Discover(path.c_str(), bare);
        ASSERT_EQ(o.requests.size(), 1u) << c.name;
        EXPECT_STREQ(o.requests[0].artist, "") << c.name;
        EXPECT_STREQ(o.requests[0].title, "") << c.name;
        EXPECT_EQ(o.requests[0].saveSidecar, 0) << c.name;
    }
}

// ---- generations --------------------------------------------------------------------------------

TEST_F(Discovery, EachRunStartsANewGenerationAndDropsTheOldLines) {
    FakeSession first;
    first.FormatTag("lyrics", "[00:01]first");
    Outcome o1 = Discover("C:\\nowhere\\a.mp3", first);
    ASSERT_EQ(o1.lines, "1.00 first\n");

    // With the service off and no tags, the second run finds nothing, so its state shows only what
    // the new generation cleared.
    LyricsSettings.UseService = 0;
    FakeSession second;
    Outcome o2 = Discover("C:\\nowhere\\b.mp3", second);
    // Each run adds one generation, and the first run's line is gone.
    EXPECT_EQ(o2.generation, o1.generation + 1);
    EXPECT_EQ(o2.lines, "");
    EXPECT_EQ(o2.state, 0);
}

struct DiscoverArgs {
    const char* path;
    MediaSession* session;
};

// Runs discovery on its own thread, so the test can hold gFetchLock while discovery blocks.
DWORD WINAPI DiscoverOnThread(void* argument) {
    DiscoverArgs* args = (DiscoverArgs*)argument;
    DiscoverLyrics(args->path, args->session);
    return 0;
}

// A close (or the next open) between the new generation and the fetch: no fetch starts and the
// state is left as the close left it. The fetch lock holds discovery right after its log line.
TEST_F(Discovery, GenerationMovedOnBeforeTheFetchStartsNothing) {
    FakeSession s;
    DiscoverArgs args = {"C:\\nowhere\\Band - Song.mp3", &s.session};
    HANDLE before = lastFetchThread;
    // Taken before the thread starts, so discovery blocks at the fetch lock right after its
    // fetching log line.
    EnterCriticalSection(&gFetchLock);
    HANDLE thread = CreateThread(NULL, 0, DiscoverOnThread, &args, 0, NULL);
    ASSERT_NE(thread, nullptr);
    bool waiting = false;
    // Polls the log up to 1000 times, 10 ms apart, for the fetching line.
    for (int i = 0; i < 1000 && !waiting; i++) {
        for (const std::string& line : ReadLogLines())
            waiting = waiting || line.rfind(kFetchingPrefix, 0) == 0;
        if (!waiting)
            Sleep(10);
    }
    EnterCriticalSection(&gLyricsLock);
    // Moves the generation on under the lyrics lock, as a close would, while discovery is still
    // blocked.
    LyricsState.generation++;
    LeaveCriticalSection(&gLyricsLock);
    LeaveCriticalSection(&gFetchLock);
    // Checked only after both locks are left, since a failing ASSERT returns from the test at
    // once.
    ASSERT_TRUE(waiting);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);

    Outcome o = Observe();
    EXPECT_TRUE(o.requests.empty());
    EXPECT_EQ(o.state, 0);
    // No thread was created, and the state is still 0.
    EXPECT_EQ(lastFetchThread, before);
}

TEST_F(Discovery, InstallOfAStaleGenerationDoesNothing) {
    EnterCriticalSection(&gLyricsLock);
    // After the next line, captured is one behind the current generation.
    LONG captured = ++LyricsState.generation;
    LyricsState.generation++;  // a close in between
    LeaveCriticalSection(&gLyricsLock);
    // The stale generation gets -1: no line, no state change, not even a log line.
    EXPECT_EQ(InstallDiscoveredLyrics("[00:01]late", "sidecar", captured), -1);
    Outcome o = Observe();
    EXPECT_EQ(o.lines, "");
    EXPECT_EQ(o.state, 0);
    EXPECT_TRUE(o.log.empty());

    // With the current generation the same call installs its one line, returns 1, sets state 2 and
    // logs under the source name it was given.
    EXPECT_EQ(InstallDiscoveredLyrics("[00:01]current", "sidecar", captured + 1), 1);
    o = Observe();
    EXPECT_EQ(o.lines, "1.00 current\n");
    EXPECT_EQ(o.state, 2);
    EXPECT_EQ(o.LrcLines(), "lrc: sidecar lyrics lines=1\n");
}
