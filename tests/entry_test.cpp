// The export and the plug-in table, through the real quenvo.dll loaded as a host loads it, with
// real message boxes (closed from a watcher thread) under an X display.
#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/session.h"
#include "plugin/host_api.h"
#include "plugin/plugin.h"
#include "test_support.h"
#include "video/video_state.h"

// Signature of the exported XMPIN_GetInterface as GetProcAddress hands it back: an interface
// number and the host's table provider in, the plug-in table or null out.
typedef const InputPluginTable*(WINAPI* GetInterfaceFn)(DWORD, HostTableProvider);


// A fixed host version, installed as gFakeMisc.QueryHostVersion before the DLL is loaded.
static DWORD WINAPI FakeVersion(void) {
    return 0x03080200;
}
// Every settings lookup reports failure, so the plug-in sees a host with nothing stored.
static BOOL WINAPI NoString(const char*, const char*, char*, DWORD) {
    return FALSE;
}
static BOOL WINAPI NoInt(const char*, const char*, int*) {
    return FALSE;
}

// Closes the message boxes of this process as they appear and records them.
struct SeenBox {
    // caption is the dialog's title; text joins the text of all its Static children with no
    // separator between them.
    std::string caption, text;
};
// The constructor starts a polling thread and the destructor stops and joins it. A box must appear
// while a watcher lives, so the watcher has to be made before the call that shows the box. A
// message box is modal, so that call returns only once the watcher has closed the box.
struct BoxWatcher {
    HANDLE thread = NULL;
    // Written once through InterlockedExchange and reread by Run on every pass; volatile keeps the
    // loop from caching it.
    volatile LONG stop = 0;
    CRITICAL_SECTION lock;
    std::vector<SeenBox> seen;

    BoxWatcher() {
        // Initialised before the thread starts, because Visit may enter the lock on the thread's
        // first pass.
        InitializeCriticalSection(&lock);
        thread = CreateThread(NULL, 0, Run, this, 0, NULL);
    }
    // Order matters: stop, wait for the thread, then delete the lock. Deleting it first would
    // leave a running Visit with a dead critical section.
    ~BoxWatcher() {
        InterlockedExchange(&stop, 1);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        DeleteCriticalSection(&lock);
    }
    // Hands back a copy taken under the lock, so the caller can read it while the thread keeps
    // appending.
    std::vector<SeenBox> Seen() {
        EnterCriticalSection(&lock);
        std::vector<SeenBox> copy = seen;
        LeaveCriticalSection(&lock);
        return copy;
    }
    // Returning TRUE keeps the child enumeration going. Class names are cut to 31 characters and
    // texts to 1023.
    static BOOL CALLBACK CollectStatic(HWND child, LPARAM out) {
        char cls[32], text[1024];
        GetClassNameA(child, cls, sizeof(cls));
        if (lstrcmpiA(cls, "Static") == 0 && GetWindowTextA(child, text, sizeof(text)) > 0)
            *(std::string*)out += text;
        return TRUE;
    }
    // Called by EnumWindows for each top-level window. It records the box first and closes it
    // afterwards, so a box shows up in seen before the blocked call that showed it can return.
    static BOOL CALLBACK Visit(HWND window, LPARAM self) {
        BoxWatcher* w = (BoxWatcher*)self;
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        char cls[32];
        GetClassNameA(window, cls, sizeof(cls));
        // Only visible windows of this process with "#32770", the standard dialog class that
        // message boxes use, are taken; all other windows are passed over.
        if (pid != GetCurrentProcessId() || strcmp(cls, "#32770") != 0 || !IsWindowVisible(window))
            return TRUE;
        SeenBox box;
        char caption[256] = "";
        GetWindowTextA(window, caption, sizeof(caption));
        box.caption = caption;
        EnumChildWindows(window, CollectStatic, (LPARAM)&box.text);
        EnterCriticalSection(&w->lock);
        w->seen.push_back(box);
        LeaveCriticalSection(&w->lock);
        // Closing a box the way a user's click on OK does.
        SendMessageA(window, WM_COMMAND, IDOK, 0);
        SendMessageA(window, WM_CLOSE, 0, 0);
        return TRUE;
    }
    // Scans about every 20 ms until stop is set, so a box can stay open for one period plus a scan
    // before it is closed.
    static DWORD WINAPI Run(void* self) {
        BoxWatcher* w = (BoxWatcher*)self;
        while (!w->stop) {
            EnumWindows(Visit, (LPARAM)w);
            Sleep(20);
        }
        return 0;
    }
};

// Each test gets a fresh temp folder, reset fake-host state and a freshly loaded DLL, so per-load
// state such as the once-only warning starts anew.
class EntryTest : public ::testing::Test {
protected:
    HMODULE module = NULL;
    GetInterfaceFn getInterface = NULL;

    void SetUp() override {
        // The fake host must be set up before LoadLibraryA, because the loaded code reads it
        // through the provider.
        UseFreshTempFolder("entry");
        gFakeProviderCalls.clear();
        gFakeOfferConfig = true;
        gFakeMisc.QueryHostVersion = FakeVersion;
        gFakeConfig.GetConfigString = NoString;
        gFakeConfig.GetConfigInt = NoInt;
        module = LoadLibraryA(PluginDllPath().c_str());
        ASSERT_NE(module, nullptr) << PluginDllPath();
        // The cast goes through void* to turn GetProcAddress's FARPROC into the typed pointer.
        getInterface = (GetInterfaceFn)(void*)GetProcAddress(module, "XMPIN_GetInterface");
        ASSERT_NE(getInterface, nullptr);
    }
    void TearDown() override {
        // module may have been replaced by a reload inside a test; only the current handle is
        // freed here.
        if (module)
            FreeLibrary(module);
    }
};

// fileTypeGroups is a run of NUL-ended strings, taken in pairs of group name and slash-separated
// extension list, with an empty string at the end. For example "A\0mp3/ogg\0\0" gives {("A",
// {"mp3","ogg"})}.
static std::vector<std::pair<std::string, std::vector<std::string>>> ParseGroups(const char* p) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    while (*p) {
        std::string name = p;
        p += name.size() + 1;
        std::string list = p;
        p += list.size() + 1;
        std::vector<std::string> exts;
        size_t start = 0, slash;
        while ((slash = list.find('/', start)) != std::string::npos) {
            exts.push_back(list.substr(start, slash - start));
            start = slash + 1;
        }
        // The text after the last slash is the last extension; a list with no slash gives one
        // entry.
        exts.push_back(list.substr(start));
        groups.push_back({name, exts});
    }
    return groups;
}

TEST_F(EntryTest, Interface4AsksForTheTablesInOrderAndHandsBackTheTable) {
    const InputPluginTable* table = getInterface(4, FakeHostProvider);
    ASSERT_NE(table, nullptr);
    // The fake provider records the number of each table it is asked for, in the order asked.
    EXPECT_EQ(gFakeProviderCalls, (std::vector<DWORD>{11, 0, 2, 3, 4, 1}));
    EXPECT_EQ(table->flags, 0x503u);
    EXPECT_STREQ(table->name, "FFmpeg (audio+video)");
    EXPECT_STREQ(table->visName, "FFmpeg video / lyrics");
    ASSERT_NE(table->GetSeekGranularity, nullptr);
    EXPECT_EQ(table->GetSeekGranularity(), 0.001);

    auto groups = ParseGroups(table->fileTypeGroups);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, "FFmpeg audio");
    EXPECT_EQ(groups[1].first, "FFmpeg video (audio + video window)");
    ASSERT_EQ(groups[0].second.size(), 65u);
    ASSERT_EQ(groups[1].second.size(), 52u);
    EXPECT_EQ(groups[0].second.front(), "mp3");
    EXPECT_EQ(groups[0].second.back(), "aptx");
    EXPECT_EQ(groups[1].second[19], "m2v");
    EXPECT_EQ(groups[1].second.back(), "m2v");
    // Each of the 65 audio extensions is checked against each of the 52 video ones, so no
    // extension may sit in both groups.
    for (const std::string& audio : groups[0].second)
        for (const std::string& video : groups[1].second)
            EXPECT_NE(audio, video);

    // A second request: same table, the same tables asked for again.
    EXPECT_EQ(getInterface(4, FakeHostProvider), table);
    // Twelve calls means the second request asked again for all six tables.
    EXPECT_EQ(gFakeProviderCalls.size(), 12u);

    std::vector<std::string> log = ReadLogLines();
    // Each request logs one load line, and both lines match exactly.
    ASSERT_EQ(log.size(), 2u);
    std::smatch m;
    std::regex line(R"(=== plugin loaded: quenvo 1\.3 \| flags=0x503 \| FFmpeg (\S+) \| protocols: ((?:[a-z0-9_]+ )+))");
    ASSERT_TRUE(std::regex_match(log[0], m, line)) << log[0];
    EXPECT_EQ(log[0], log[1]);
    std::string protocols = m[2];
    // Both the searched name and the list get a leading space, and every name in the list ends
    // with one. So " tls " matches only the whole name, never the tail of a longer one.
    for (const char* p : {"file ", "http ", "https ", "tcp ", "tls ", "crypto ", "data ", "subfile "})
        EXPECT_NE((" " + protocols).find(std::string(" ") + p), std::string::npos) << p << " in " << protocols;
}

// With no settings table offered, the same six tables are still asked for and the table still
// comes back.
TEST_F(EntryTest, WithoutSettingsTableTheTableStillComes) {
    gFakeOfferConfig = false;
    EXPECT_NE(getInterface(4, FakeHostProvider), nullptr);
    EXPECT_EQ(gFakeProviderCalls, (std::vector<DWORD>{11, 0, 2, 3, 4, 1}));
}

TEST_F(EntryTest, NewerInterfaceNumbersGetNothingSilently) {
    BoxWatcher watcher;
    for (DWORD n : {5u, 6u, 0xFFFFFFFFu})
        EXPECT_EQ(getInterface(n, FakeHostProvider), nullptr) << n;
    // Gives the watcher about five scan periods to catch any box before declaring that none
    // appeared.
    Sleep(100);
    EXPECT_TRUE(watcher.Seen().empty());
    EXPECT_TRUE(gFakeProviderCalls.empty());
    EXPECT_TRUE(ReadLogLines().empty());
}

// No sleep is needed here, because the modal box blocks getInterface(3) until the watcher closes
// it. Later old numbers in the same load show no box.
TEST_F(EntryTest, OlderHostIsWarnedOncePerLoad) {
    BoxWatcher watcher;
    EXPECT_EQ(getInterface(3, FakeHostProvider), nullptr);
    EXPECT_EQ(getInterface(2, FakeHostProvider), nullptr);
    EXPECT_EQ(getInterface(0, FakeHostProvider), nullptr);
    std::vector<SeenBox> seen = watcher.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "quenvo requires XMPlay 3.8 or above.");
    EXPECT_TRUE(gFakeProviderCalls.empty());

    // Unloaded and loaded again, the DLL starts from scratch and warns again.
    ASSERT_TRUE(FreeLibrary(module));
    module = LoadLibraryA(PluginDllPath().c_str());
    ASSERT_NE(module, nullptr);
    getInterface = (GetInterfaceFn)(void*)GetProcAddress(module, "XMPIN_GetInterface");
    EXPECT_EQ(getInterface(1, FakeHostProvider), nullptr);
    EXPECT_EQ(watcher.Seen().size(), 2u);
}

TEST_F(EntryTest, AboutBox) {
    const InputPluginTable* table = getInterface(4, FakeHostProvider);
    ASSERT_NE(table, nullptr);
    BoxWatcher watcher;
    // ShowAbout returns only after the watcher has closed the box.
    table->ShowAbout(NULL);
    std::vector<SeenBox> seen = watcher.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].caption, "About quenvo");
    EXPECT_NE(seen[0].text.find("XMPlay plugin interface 4"), std::string::npos) << seen[0].text;
}

// The text is split on '\n'. A text without a trailing newline gives exactly 13 lines, and '\r'
// must not appear anywhere.
TEST(AboutText, ThirteenLinesEndingWithTheInterface) {
    char text[512];
    FormatAboutText(text, sizeof(text), "7.1.5");
    std::vector<std::string> lines;
    std::string s(text);
    size_t start = 0, lf;
    while ((lf = s.find('\n', start)) != std::string::npos) {
        lines.push_back(s.substr(start, lf - start));
        start = lf + 1;
    }
    lines.push_back(s.substr(start));
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "quenvo 1.3");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[6], "pick \"FFmpeg video / lyrics\" in the vis menu; XMPlay's vis");
    EXPECT_EQ(lines[11], "FFmpeg: 7.1.5");
    EXPECT_EQ(lines[12], "XMPlay plugin interface 4");
    EXPECT_EQ(s.find('\r'), std::string::npos);
    // A long version text is cut, never overrun.
    std::string longVersion(600, 'v');
    FormatAboutText(text, sizeof(text), longVersion.c_str());
    // 600 characters into a 512-byte buffer leave 511 characters and the closing NUL.
    EXPECT_EQ(strlen(text), 511u);
}

// Run in-process through the linked objects: a repeated request must not remake the locks or the
// frame that another thread is using.
static DWORD WINAPI HoldVideoLock(void* event) {
    // Takes the video lock on another thread, signals that it holds it, and keeps it for 300 ms.
    EnterCriticalSection(&gVideo.lock);
    SetEvent((HANDLE)event);
    Sleep(300);
    LeaveCriticalSection(&gVideo.lock);
    return 0;
}

// Calls the linked XMPIN_GetInterface directly, not through the DLL, so gVideo is this process's
// own copy.
TEST(SecondRequest, KeepsLocksAndFrameInUse) {
    UseFreshTempFolder("second");
    ASSERT_NE(XMPIN_GetInterface(4, FakeHostProvider), nullptr);
    AVFrame* frame = gVideo.frame;
    ASSERT_NE(frame, nullptr);
    HANDLE held = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE thread = CreateThread(NULL, 0, HoldVideoLock, held, 0, NULL);
    // The second request is made only once the other thread is known to hold the lock.
    WaitForSingleObject(held, INFINITE);
    ASSERT_NE(XMPIN_GetInterface(4, FakeHostProvider), nullptr);
    // TryEnterCriticalSection fails only because the other thread owns the lock. A section made
    // anew would be unowned, and this thread could enter it.
    EXPECT_FALSE(TryEnterCriticalSection(&gVideo.lock)) << "the video lock was made anew while held";
    EXPECT_EQ(gVideo.frame, frame);
    WaitForSingleObject(thread, INFINITE);
    // Once the holder has exited, this thread can enter; the Leave that follows releases it.
    EXPECT_TRUE(TryEnterCriticalSection(&gVideo.lock));
    LeaveCriticalSection(&gVideo.lock);
    CloseHandle(thread);
    CloseHandle(held);
}
