// The lyrics fetch thread end to end against a scripted service on 127.0.0.1: the requests it
// sends, its log lines for every ending, what it installs in LyricsState, and the sidecar file it
// saves; and the hexadecimal form of the request values.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/strutil.h"
#include "lyrics/lyrics_service.h"
#include "lyrics/lyrics_state.h"
#include "test_http_server.h"
#include "test_support.h"

namespace {

// Artist "Band" and title "Song" in the service's form.
const std::string kSearch = "/?sh?Artist=420061006e006400&Title=53006f006e006700";
const std::string kDownload = "/?dl?Id=7&Code=1";
const char kAnswer[] =
    "<result><lrc id=\"3\" artist=\"Other\" title=\"Something Else\"></lrc>"
    "<lrc id=\"7\" artist=\"The Band\" title=\"song\"></lrc></result>";
// Sorted on install; saved byte for byte.
const char kLrc[] = "[00:02.50]two\r\n[00:01]one caf\xC3\xA9\r\n";
const std::string kGot = "lrc: got 33 bytes, head=\"[00:02.50]two..[00:01]one caf....\"";
const char kLocalTrack[] = "{temp}canci\xC3\xB3n.mp3";
const char kLocalSidecar[] = "{temp}canci\xC3\xB3n.lrc";
const char kStale[] = "lrc: fetch stale, dropped";
const char kOldLines[] = "9.000000 old\n";

std::string Expand(std::string text, const char* key, const std::string& value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, strlen(key), value);
    return text;
}

std::string InstalledLines(void) {
    std::string shown;
    for (int i = 0; i < LyricsState.lineCount; i++)
        shown += std::to_string(LyricsState.lines[i].time) + " " + LyricsState.lines[i].text + "\n";
    return shown;
}

// The file's bytes, or "(none)" when it can't be opened.
std::string FileBytes(const std::string& utf8Path) {
    std::string bytes;
    return ReadFileBytes(utf8Path, &bytes) ? bytes : "(none)";
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

ServerReply Answer(const char* body) {
    if (!body)
        return ServerReply();  // closed without a byte
    return ServerReply{{std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n") + body}};
}

struct FetchCase {
    const char* name;
    const char* artist;
    const char* title;
    const char* servicePath;  // appended to the server's address to make the ServiceURL
    const char* search;       // the answers' bodies; NULL: the server closes without answering
    const char* download;
    const char* trackPath;  // "{temp}" stands for the test's folder
    int saveSidecar;
    bool generationMoves;                // another open comes while the fetch runs
    std::vector<std::string> requests;   // request paths in order
    std::vector<std::string> log;        // "{service}" and "{track}" stand for ServiceURL and trackPath
    int state;                           // 1: LyricsState left as the open path set it
    const char* lines;                   // the installed lines afterwards
    const char* sidecar;                 // the sidecar that must hold kLrc, or NULL
    const char* existing = nullptr;      // what kLocalSidecar holds before the fetch; NULL: no file
};

// Watches a folder while a fetch runs and, on every change to a file in it (the log, the
// sidecar), tries the lyrics lock at once: painting waits for that lock, so no file may be written
// while it is held. A write under the lock is seen whenever the watcher gets there before the
// writer lets go, which an append to the log or a sidecar save takes long enough for. The first
// request is made before the constructor returns, so no change after it is missed.
class LockedWriteWatch {
public:
    explicit LockedWriteWatch(const std::string& folder) : folder_(folder) {
        wchar_t* wide = Utf8ToWide(folder.c_str());
        directory_ = CreateFileW(wide, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, NULL);
        free(wide);
        overlapped_.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        if (directory_ != INVALID_HANDLE_VALUE && Request())
            thread_ = CreateThread(NULL, 0, Run, this, 0, NULL);
    }
    ~LockedWriteWatch() {
        int changes, underLock;
        Stop(&changes, &underLock);
        CloseHandle(overlapped_.hEvent);
    }
    // Ends the watch and returns the changes seen, and how many of them found the lock held.
    void Stop(int* changes, int* underLock) {
        if (thread_) {
            // A file of our own, the watcher's sign to end once it has seen everything before it.
            wchar_t* folder = Utf8ToWide(folder_.c_str());
            FILE* f = folder ? _wfopen((std::wstring(folder) + kWake).c_str(), L"w") : NULL;
            free(folder);
            if (f)
                fclose(f);
            WaitForSingleObject(thread_, 10000);
            CloseHandle(thread_);
            thread_ = NULL;
        }
        if (directory_ != INVALID_HANDLE_VALUE)
            CloseHandle(directory_);
        directory_ = INVALID_HANDLE_VALUE;
        *changes = changes_;
        *underLock = underLock_;
    }

private:
    static constexpr const wchar_t* kWake = L"watch-ends";

    bool Request() {
        ResetEvent(overlapped_.hEvent);
        return ReadDirectoryChangesW(directory_, events_, sizeof events_, FALSE,
                                     FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                                         FILE_NOTIFY_CHANGE_LAST_WRITE,
                                     NULL, &overlapped_, NULL);
    }

    static DWORD WINAPI Run(void* self) {
        LockedWriteWatch* w = (LockedWriteWatch*)self;
        bool ended = false;
        DWORD got = 0;
        while (!ended && GetOverlappedResult(w->directory_, &w->overlapped_, &got, TRUE)) {
            if (TryEnterCriticalSection(&gLyricsLock))
                LeaveCriticalSection(&gLyricsLock);
            else
                w->underLock_++;
            for (DWORD at = 0; got > 0 && at + sizeof(FILE_NOTIFY_INFORMATION) <= got;) {
                const FILE_NOTIFY_INFORMATION* e = (const FILE_NOTIFY_INFORMATION*)(w->events_ + at);
                std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
                if (name == kWake)
                    ended = true;
                else
                    w->changes_++;
                if (!e->NextEntryOffset)
                    break;
                at += e->NextEntryOffset;
            }
            if (!ended && !w->Request())
                break;
        }
        return 0;
    }

    std::string folder_;
    HANDLE directory_ = INVALID_HANDLE_VALUE;
    HANDLE thread_ = NULL;
    OVERLAPPED overlapped_ = {};
    alignas(DWORD) char events_[16384];
    int changes_ = 0;
    int underLock_ = 0;
};

class LyricsFetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InitializeCriticalSection(&gLyricsLock);
        WSADATA data;
        WSAStartup(0x0202, &data);
    }
    static void TearDownTestSuite() {
        WSACleanup();
        DeleteCriticalSection(&gLyricsLock);
    }
    void TearDown() override { ClearLines(); }

    static void ClearLines() {
        FreeLyricLines(LyricsState.lines, LyricsState.lineCount);
        LyricsState.lines = NULL;
        LyricsState.lineCount = 0;
        LyricsState.state = 0;
    }

    // Runs one fetch the way the open path starts it, after an old track's line was installed and
    // the state set to fetching, and checks everything it leaves behind.
    static void RunFetch(const FetchCase& c) {
        std::string temp = UseFreshTempFolder("fetch");
        ClearLines();
        LyricsState.generation++;
        LyricsState.lineCount = ParseLrc("[00:09]old");
        LyricsState.state = 1;
        LyricLine* oldLines = LyricsState.lines;

        TestHttpServer server([&](const std::string& request) {
            return Answer(request.find("?sh?") != std::string::npos ? c.search : c.download);
        });
        ASSERT_TRUE(server.Listening());
        std::string service = "http://127.0.0.1:" + std::to_string(server.Port()) + c.servicePath;
        std::string track = Expand(c.trackPath, "{temp}", temp);
        std::string localSidecar = Expand(kLocalSidecar, "{temp}", temp);
        if (c.existing) {
            wchar_t* path = Utf8ToWide(localSidecar.c_str());
            FILE* f = _wfopen(path, L"wb");
            free(path);
            ASSERT_NE(f, nullptr) << c.name;
            fputs(c.existing, f);
            fclose(f);
        }

        LyricsFetchRequest* request = (LyricsFetchRequest*)calloc(1, sizeof(LyricsFetchRequest));
        snprintf(request->serviceUrl, sizeof request->serviceUrl, "%s", service.c_str());
        snprintf(request->artist, sizeof request->artist, "%s", c.artist);
        snprintf(request->title, sizeof request->title, "%s", c.title);
        snprintf(request->trackPath, sizeof request->trackPath, "%s", track.c_str());
        request->useService = 1;
        request->saveSidecar = c.saveSidecar;
        request->generation = LyricsState.generation;
        if (c.generationMoves)
            LyricsState.generation++;
        LONG generation = LyricsState.generation;

        LockedWriteWatch watch(temp);
        HANDLE thread = CreateThread(NULL, 0, LyricsFetchThread, request, 0, NULL);
        ASSERT_NE(thread, nullptr) << c.name;
        ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0) << c.name;
        CloseHandle(thread);
        server.Stop();
        int changes = 0, underLock = 0;
        watch.Stop(&changes, &underLock);
        EXPECT_GT(changes, 0) << c.name << ": the watch saw no file written";
        EXPECT_EQ(underLock, 0) << c.name << ": files written while the lyrics lock was held";

        std::vector<std::string> requests;
        for (const std::string& r : server.Requests())
            requests.push_back(r.compare(0, 4, "GET ") == 0 ? r.substr(4, r.find(' ', 4) - 4) : r);
        std::vector<std::string> expectedRequests;
        for (const std::string& path : c.requests)
            expectedRequests.push_back(c.servicePath + path);
        EXPECT_EQ(requests, expectedRequests) << c.name;

        std::vector<std::string> expectedLog;
        for (const std::string& line : c.log)
            expectedLog.push_back(Expand(Expand(line, "{service}", service), "{track}", track));
        EXPECT_EQ(Joined(ReadLogLines()), Joined(expectedLog)) << c.name;

        EXPECT_EQ(LyricsState.generation, generation) << c.name;
        EXPECT_EQ(LyricsState.state, c.state) << c.name;
        EXPECT_EQ(InstalledLines(), c.lines) << c.name;
        if (c.state == 1) {
            EXPECT_EQ(LyricsState.lines, oldLines) << c.name << ": the old array must stay";
        }
        EXPECT_EQ(FileBytes(localSidecar), c.sidecar ? kLrc : c.existing ? c.existing : "(none)") << c.name;
    }
};

}  // namespace

TEST_F(LyricsFetchTest, Endings) {
    const std::string search = "lrc: search {service}" + kSearch;
    const std::string download = "lrc: download id=7 (score=15)";
    const std::string downloadFailed = "lrc: download failed or not LRC (id=7)";
    const std::string ready = "lrc: ready lines=2 state=2";
    const char* const installed = "1.000000 one caf\xC3\xA9\n2.500000 two\n";
    const FetchCase cases[] = {
        {"no artist and no title", "", "", "", kAnswer, kLrc, kLocalTrack, 1, false, {},
         {"lrc: service skipped: no artist/title", kStale}, 1, kOldLines, NULL},
        {"search gives no result", "Band", "Song", "", NULL, kLrc, kLocalTrack, 1, false, {kSearch},
         {search, "lrc: search http failed (url={service}" + kSearch + ")", kStale}, 1, kOldLines, NULL},
        {"no candidate with an id above 0", "Band", "Song", "",
         "<lrc title=\"Song\"><lrc id=\"0\" title=\"Song\"><lrc id=\"x\" title=\"Song\">", kLrc, kLocalTrack, 1, false,
         {kSearch}, {search, "lrc: no <lrc> candidate in search result", kStale}, 1, kOldLines, NULL},
        {"download gives no result", "Band", "Song", "", kAnswer, NULL, kLocalTrack, 1, false, {kSearch, kDownload},
         {search, download, downloadFailed, kStale}, 1, kOldLines, NULL},
        {"download is not LRC", "Band", "Song", "", kAnswer, "[1:05] one minute digit", kLocalTrack, 1, false,
         {kSearch, kDownload}, {search, download, downloadFailed, kStale}, 1, kOldLines, NULL},
        {"generation moved on", "Band", "Song", "", kAnswer, kLrc, kLocalTrack, 1, true, {kSearch, kDownload},
         {search, download, kGot, kStale}, 1, kOldLines, NULL},
        {"LRC without a line: nothing installed, nothing saved", "Band", "Song", "", kAnswer, "[00:01]\n[ar:Someone]\n",
         kLocalTrack, 1, false, {kSearch, kDownload},
         {search, download, "lrc: got 21 bytes, head=\"[00:01].[ar:Someone].\"", "lrc: ready lines=0 state=0"}, 0, "",
         NULL},
        {"lines, saved next to the local track", "Band", "Song", "", kAnswer, kLrc, kLocalTrack, 1, false,
         {kSearch, kDownload}, {search, download, kGot, "lrc: sidecar saved next to {track}", ready}, 2, installed,
         kLocalSidecar},
        {"lines, save off", "Band", "Song", "", kAnswer, kLrc, kLocalTrack, 0, false, {kSearch, kDownload},
         {search, download, kGot, ready}, 2, installed, NULL},
        {"lines, a network track is never given a sidecar", "Band", "Song", "", kAnswer, kLrc,
         "http://example.com/song.mp3", 1, false, {kSearch, kDownload}, {search, download, kGot, ready}, 2, installed,
         NULL},
        // The user's own file, one that discovery did not take (one minute digit), stays as it is.
        {"lines, a sidecar already there is kept", "Band", "Song", "", kAnswer, kLrc, kLocalTrack, 1, false,
         {kSearch, kDownload}, {search, download, kGot, "lrc: sidecar already there, kept for {track}", ready}, 2,
         installed, NULL, "[1:05.00]my own words\r\n"},
        {"lines, an empty file there is kept too", "Band", "Song", "", kAnswer, kLrc, kLocalTrack, 1, false,
         {kSearch, kDownload}, {search, download, kGot, "lrc: sidecar already there, kept for {track}", ready}, 2,
         installed, NULL, ""},
        {"lines, the sidecar can't be written", "Band", "Song", "", kAnswer, kLrc, "{temp}missing\\song.mp3", 1, false,
         {kSearch, kDownload}, {search, download, kGot, "lrc: sidecar save FAILED for {track}", ready}, 2, installed,
         NULL},
        {"title only, the service address ends in '/'", "", "Song", "/svc/", kAnswer, kLrc, kLocalTrack, 0, false,
         {"/?sh?Artist=&Title=53006f006e006700", kDownload},
         {"lrc: search {service}/?sh?Artist=&Title=53006f006e006700", "lrc: download id=7 (score=10)", kGot, ready}, 2,
         installed, NULL},
    };
    for (const FetchCase& c : cases) {
        RunFetch(c);
        if (HasFatalFailure())
            return;
    }
}

TEST(HexEncodeUtf16, Table) {
    std::string units64;
    for (int i = 0; i < 64; i++)
        units64 += "6100";
    struct Case {
        const char* name;
        std::string text;
        std::string hex;
    } cases[] = {
        {"empty", "", ""},
        {"low byte first", "abc", "610062006300"},
        {"U+4E2D", "\xE4\xB8\xAD", "2d4e"},
        {"two-byte UTF-8", "\xC3\xA9", "e900"},
        {"100 units: the first 64", std::string(100, 'a'), units64},
        {"64 units exactly", std::string(64, 'a'), units64},
        {"a surrogate pair split at the cut", std::string(63, 'a') + "\xF0\x9F\x98\x80",
         units64.substr(0, 252) + "3dd8"},
    };
    for (const Case& c : cases) {
        char* hex = HexEncodeUtf16(c.text.c_str());
        ASSERT_NE(hex, nullptr) << c.name;
        EXPECT_EQ(std::string(hex), c.hex) << c.name;
        free(hex);
    }
}
