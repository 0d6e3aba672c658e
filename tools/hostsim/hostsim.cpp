// hostsim: a stand-in for the host. Loads the plug-in DLL, hands it the host tables and drives
// its callbacks the way the host does, then prints one JSON object on stdout.
// See README.md beside this file for the commands, options and keys.
//
// Threads: the main thread loads the plug-in and calls it; the `vis` command adds one decoding
// thread (FillSamples) while the main thread paints, seeks and pauses. A watchdog thread and,
// with --close-boxes, a box watcher run beside them. The report (gOut) is written by the main
// thread; the crash filter and the watchdog print it only when the main thread cannot.

#include "bench_plain.h"
#include "host_api.h"
#include "host_tables.h"

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Text helpers

static std::string Utf8(const std::wstring& wide)
{
    if (wide.empty())
        return std::string();
    // Two passes: the first call, with no output buffer, returns the byte count n, and the second
    // fills a string of exactly that size. The length is passed explicitly, so no terminating NUL
    // is counted or written, and embedded NULs pass through.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), (int)wide.size(), NULL, 0, NULL, NULL);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), (int)wide.size(), &out[0], n, NULL, NULL);
    return out;
}

static std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    // Same two-pass conversion as Utf8, in the other direction: count the wide characters first,
    // then fill a string of that size.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), (int)utf8.size(), NULL, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), (int)utf8.size(), &out[0], n);
    return out;
}

static std::string HexWord(DWORD value)
{
    char text[16];
    // No zero padding, so 31 prints as 0x1f; HexWord8 below pads to eight digits instead.
    snprintf(text, sizeof text, "0x%lx", (unsigned long)value);
    return text;
}

static std::string HexWord8(DWORD value)
{
    char text[16];
    // Always eight digits, so 31 prints as 0x0000001f; the report uses this for the host version.
    snprintf(text, sizeof text, "0x%08lx", (unsigned long)value);
    return text;
}

// Reads a NUL-terminated text of at most limit bytes; a text without a NUL in range is cut.
static std::string BoundedText(const char* text, size_t limit)
{
    if (!text)
        return std::string();
    // strnlen never reads past limit, so with limit 4 the text "abcdef" gives "abcd" even though
    // its NUL lies further on.
    return std::string(text, strnlen(text, limit));
}

// ---------------------------------------------------------------------------------------------
// The report and how it leaves the process

static Json gOut = Json::object();
// 0 until the first Emit claims it with InterlockedExchange; any later caller sees 1 and never
// prints.
static volatile LONG gEmitted;
// Written only on the main thread (see Calling); the watchdog and the crash filter read it from
// other threads to say where the main thread was.
static const char* volatile gCurrentCall = "start-up";   // the main thread's current call
// thread_local and null on any thread that never called Calling; CrashFilter relies on this to
// tell a plug-in thread from one of hostsim's.
static thread_local const char* tCurrentCall;             // this thread's, when hostsim set one
static DWORD gMainThreadId;
static std::wstring gLogPath;
// ReadLogLines starts reading at this offset, so a log that already held lines from earlier runs
// reports only this run's lines.
static LONGLONG gLogStart;          // log bytes that were there before the run
static std::wstring gTmpDir;
// Set only when SetUpTmp created the folder itself and --keep-tmp was not given; a folder named
// with --tmp is never removed.
static bool gRemoveTmp;             // the folder is ours to remove at the end
static bool gLogCrlf;               // some log line ended in CR LF

// Labels the call in progress for crash and timeout messages: each thread sets its own label, and
// the main thread also sets the shared one that other threads read.
static void Calling(const char* name)
{
    tCurrentCall = name;
    if (GetCurrentThreadId() == gMainThreadId)
        gCurrentCall = name;
}

static Json ReadLogLines()
{
    Json lines = Json::array();
    // Full sharing lets the log be read while the plug-in still holds it open for writing; if the
    // log cannot be opened the result is an empty array.
    HANDLE h = CreateFileW(gLogPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return lines;
    std::string text;
    LARGE_INTEGER at;
    at.QuadPart = gLogStart;
    // Reads everything from gLogStart to the end in 64 KiB chunks; if the seek fails the text
    // stays empty and no lines are reported.
    if (SetFilePointerEx(h, at, NULL, FILE_BEGIN)) {
        char chunk[65536];
        DWORD got;
        while (ReadFile(h, chunk, sizeof chunk, &got, NULL) && got > 0)
            text.append(chunk, got);
    }
    CloseHandle(h);
    size_t start = 0;
    // Splits on LF. A last line without LF is still taken, and a trailing LF adds no empty line
    // because the loop stops once start reaches the end: both "a\nb\n" and "a\nb" give ["a","b"].
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // A log written in text mode ends its lines with CR LF; the CR is not part of the line.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            // Noted once for the whole log and reported as log_crlf; any single CR LF line sets
            // it.
            gLogCrlf = true;
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Prints the report once, whoever gets here first; a loser waits for the winner to end the process.
static void Emit(int exitCode)
{
    // InterlockedExchange returns the old value, so only the first caller sees 0. If the crash
    // filter and the watchdog race, the loser sleeps until the winner's TerminateProcess ends the
    // process.
    if (InterlockedExchange(&gEmitted, 1) != 0) {
        Sleep(INFINITE);
    }
    // The log is read here, at the very end, so the report holds every line written before the
    // process stops, including those written just before a crash.
    gOut["log"] = ReadLogLines();
    gOut["log_crlf"] = gLogCrlf;
    // Indent -1 gives one line. The replace handler turns invalid UTF-8 from plug-in texts into
    // replacement characters, where the default handler would throw and the report would be lost.
    std::string text = gOut.dump(-1, ' ', false, Json::error_handler_t::replace);
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    // The log file is deleted first because RemoveDirectoryW removes only an empty folder; any
    // other file left there keeps the folder.
    if (gRemoveTmp) {
        DeleteFileW(gLogPath.c_str());
        RemoveDirectoryW(gTmpDir.c_str());
    }
    // The plug-in's own threads may still run; ending the process does not wait for them.
    TerminateProcess(GetCurrentProcess(), (UINT)exitCode);
}

static LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info)
{
    char text[512];
    if (tCurrentCall)
        snprintf(text, sizeof text, "exception 0x%08lx at %p during %s",
                 (unsigned long)info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress,
                 tCurrentCall);
    else
        // A thread hostsim did not label: one of the plug-in's own.
        snprintf(text, sizeof text, "exception 0x%08lx at %p in a plug-in thread (main thread during %s)",
                 (unsigned long)info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress,
                 gCurrentCall);
    // The report keeps whatever keys were filled so far, with error added.
    gOut["error"] = text;
    // Exit codes seen here: 1 for failed set-up or loading, 2 for usage and config-load errors, 3
    // for a crash, 4 for a timeout, 5 for another exception, 0 for a finished run.
    Emit(3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Ten minutes by default; Run replaces it with --timeout, given in seconds and multiplied by 1000.
static DWORD gTimeoutMs = 600000;

static DWORD WINAPI WatchdogThread(void*)
{
    Calling("watchdog");
    // One sleep for the whole timeout and no cancellation: a run that finishes earlier calls Emit,
    // whose TerminateProcess also ends this thread.
    Sleep(gTimeoutMs);
    // Names the main thread's current call, which is where a hung run is most likely stuck.
    gOut["error"] = std::string("timeout during ") + gCurrentCall;
    Emit(4);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Box watcher: modal boxes the plug-in shows would block a run forever, so this thread notes
// their texts and closes them.

static CRITICAL_SECTION gBoxLock;
// -- guarded by gBoxLock
static Json gBoxes = Json::array();
// Used both to record each box only once and to resend the close request at most every 200 ms
// while a box stays open.
static std::map<HWND, ULONGLONG> gSeenBoxes;   // box -> tick of the last close request
// Set by StopBoxWatcher; the watcher checks it before each 20 ms pass.
static volatile LONG gBoxWatcherStop;
static bool gBoxesOk;                          // close with OK rather than WM_CLOSE
// NULL until StartBoxWatcher creates the thread, which also keeps a second start from creating
// another.
static HANDLE gBoxWatcher;

// InternalGetWindowText reads a window's text without sending it a message, so a box whose
// thread has stopped pumping cannot block the watcher.
static BOOL CALLBACK LongestStatic(HWND child, LPARAM param)
{
    wchar_t cls[64] = {0};
    // Only Static controls count; of these the one with the longest text is kept, which in a
    // message box is the message itself.
    GetClassNameW(child, cls, 64);
    if (_wcsicmp(cls, L"Static") == 0) {
        wchar_t text[4096] = {0};
        InternalGetWindowText(child, text, 4096);
        std::wstring* best = (std::wstring*)param;
        // Compares lengths in wide characters; on a tie the first Static found stays.
        if (wcslen(text) > best->size())
            *best = text;
    }
    // TRUE keeps the enumeration going through every child.
    return TRUE;
}

static BOOL CALLBACK FindBox(HWND hwnd, LPARAM)
{
    DWORD pid = 0;
    // Only visible windows of this process are considered; windows of other programs are left
    // alone.
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != GetCurrentProcessId() || !IsWindowVisible(hwnd))
        return TRUE;
    wchar_t cls[64] = {0};
    GetClassNameW(hwnd, cls, 64);
    // #32770 is the window class Windows uses for message boxes and dialog boxes, so any other
    // top-level window is skipped.
    if (wcscmp(cls, L"#32770") != 0)
        return TRUE;
    // Decided under the lock: fresh means never seen; ask means fresh or more than 200 ms since
    // the last close request. Seen at tick 1000, a box is not asked again at 1150 but is at 1220,
    // which also moves its tick.
    ULONGLONG now = GetTickCount64();
    EnterCriticalSection(&gBoxLock);
    auto it = gSeenBoxes.find(hwnd);
    bool fresh = it == gSeenBoxes.end();
    bool ask = fresh || now - it->second > 200;
    if (ask)
        gSeenBoxes[hwnd] = now;
    LeaveCriticalSection(&gBoxLock);
    // Texts are read only on the first sighting, outside the lock, so a box that ignores the close
    // request is recorded once however long it stays.
    if (fresh) {
        wchar_t caption[1024] = {0};
        InternalGetWindowText(hwnd, caption, 1024);
        std::wstring text;
        EnumChildWindows(hwnd, LongestStatic, (LPARAM)&text);
        Json box;
        box["caption"] = Utf8(caption);
        box["text"] = Utf8(text);
        // true marks a real window; hooked boxes are recorded with false.
        box["shown"] = true;
        EnterCriticalSection(&gBoxLock);
        gBoxes.push_back(box);
        LeaveCriticalSection(&gBoxLock);
    }
    // WM_CLOSE ends a message box with its only button and a dialog with Cancel; --boxes-ok
    // presses OK instead, so that a settings dialog stores what it shows.
    if (ask && gBoxesOk)
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    else if (ask)
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return TRUE;
}

static DWORD WINAPI BoxWatcherThread(void*)
{
    Calling("box watcher");
    while (!gBoxWatcherStop) {
        // Each pass first looks for boxes and then forgets windows that no longer exist, so the
        // map stays small and a reused window handle counts as a new box.
        EnumWindows(FindBox, 0);
        EnterCriticalSection(&gBoxLock);
        for (auto it = gSeenBoxes.begin(); it != gSeenBoxes.end();)
            it = IsWindow(it->first) ? std::next(it) : gSeenBoxes.erase(it);
        LeaveCriticalSection(&gBoxLock);
        Sleep(20);
    }
    return 0;
}

static void StartBoxWatcher()
{
    if (!gBoxWatcher)
        gBoxWatcher = CreateThread(NULL, 0, BoxWatcherThread, NULL, 0, NULL);
}

// -- Hooked boxes: without a display Windows cannot show a box at all, so --hook-boxes replaces the
// plug-in's imports of the message box functions with recorders that answer IDOK at once.

static void RecordHookedBox(const std::string* caption, const std::string& text, UINT type)
{
    Json box;
    // A NULL caption becomes JSON null, so a missing caption can be told from an empty one.
    box["caption"] = caption ? Json(*caption) : Json(nullptr);
    box["text"] = text;
    // The box type is kept as given by the plug-in, in hex, so its buttons and icon can be read
    // from the report.
    box["type"] = HexWord(type);
    // false: no window existed, unlike the boxes FindBox records.
    box["shown"] = false;
    EnterCriticalSection(&gBoxLock);
    gBoxes.push_back(box);
    LeaveCriticalSection(&gBoxLock);
}

// Texts the plug-in hands to the ANSI functions are in the ANSI code page.
static std::string FromAnsi(const char* text)
{
    if (!text)
        return std::string();
    // Length -1 converts up to and including the NUL, so n counts it; a failed conversion gives n
    // 0 and a one-character buffer.
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, NULL, 0);
    std::wstring wide(n > 0 ? n : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], n);
    // Cuts at the first NUL, which drops the terminator counted in n and leaves an empty text
    // after a failed conversion.
    wide.resize(wcslen(wide.c_str()));
    return Utf8(wide);
}

static int WINAPI HookMessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type)
{
    std::string c = FromAnsi(caption);
    RecordHookedBox(caption ? &c : NULL, FromAnsi(text), type);
    // Answers IDOK whatever buttons the type asks for, so the plug-in carries on as if OK had been
    // pressed.
    return IDOK;
}

static int WINAPI HookMessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type)
{
    std::string c = caption ? Utf8(caption) : std::string();
    // NULL text and caption are accepted; a NULL caption is recorded as null, a NULL text as an
    // empty string.
    RecordHookedBox(caption ? &c : NULL, text ? Utf8(text) : std::string(), type);
    return IDOK;
}

static int WINAPI HookMessageBoxExA(HWND owner, LPCSTR text, LPCSTR caption, UINT type, WORD)
{
    // The language word is ignored; the box is recorded as MessageBoxA would record it.
    return HookMessageBoxA(owner, text, caption, type);
}

static int WINAPI HookMessageBoxExW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, WORD)
{
    // As HookMessageBoxExA, for the wide functions.
    return HookMessageBoxW(owner, text, caption, type);
}

// Rewrites the module's import address table entries for the message box functions of user32;
// returns how many entries were replaced.
static int HookBoxImports(HMODULE module)
{
    static const struct {
        const char* name;
        void* hook;
    } hooks[] = {
        {"MessageBoxA", (void*)&HookMessageBoxA},
        {"MessageBoxW", (void*)&HookMessageBoxW},
        {"MessageBoxExA", (void*)&HookMessageBoxExA},
        {"MessageBoxExW", (void*)&HookMessageBoxExW},
    };
    // Walks the loaded module's PE headers: the DOS header's e_lfanew leads to the NT headers and
    // their import directory; every RVA is added to base because the image is already mapped.
    unsigned char* base = (unsigned char*)module;
    IMAGE_DOS_HEADER* dos = (IMAGE_DOS_HEADER*)base;
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // A module with no import directory imports nothing that could be replaced.
    if (!dir.VirtualAddress)
        return 0;
    int replaced = 0;
    // The descriptor array ends with an entry whose Name is 0.
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress); d->Name; d++) {
        // Only imports of user32.dll are touched, compared without case; a function reached
        // through GetProcAddress is not replaced.
        if (_stricmp((const char*)(base + d->Name), "user32.dll") != 0)
            continue;
        // Names come from OriginalFirstThunk when the module has one, else from FirstThunk; slots
        // is always FirstThunk, the table the module's code calls through.
        IMAGE_THUNK_DATA* names = (IMAGE_THUNK_DATA*)(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
        // Both arrays are walked in step and end with a zero entry, so names[i] describes
        // slots[i].
        for (; names->u1.AddressOfData; names++, slots++) {
            // An import by ordinal carries no name to compare, so it is left as it is.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const char* name = (const char*)((IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData))->Name;
            for (const auto& h : hooks) {
                if (strcmp(name, h.name) != 0)
                    continue;
                DWORD old;
                // The import table can be read-only after loading; it is made writable for one
                // entry and the old protection put back. If VirtualProtect fails the entry stays
                // and is not counted.
                if (VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) {
                    slots->u1.Function = (ULONG_PTR)h.hook;
                    VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
                    replaced++;
                }
            }
        }
    }
    // Reported as hooked_imports; 0 means no box call of the plug-in goes through its user32
    // imports.
    return replaced;
}

// Stops the watcher after one last look, so that a box closed just before the end is counted.
static bool gBoxesRecorded;   // --close-boxes or --hook-boxes: report the boxes

// The 60 ms wait gives the watcher about three more 20 ms passes to record a box that just
// appeared; the 5 second wait keeps a stuck watcher from holding up the end.
static void StopBoxWatcher()
{
    if (gBoxWatcher) {
        Sleep(60);
        InterlockedExchange(&gBoxWatcherStop, 1);
        WaitForSingleObject(gBoxWatcher, 5000);
    }
    // Boxes are reported only when asked for, so other runs carry no boxes key.
    if (!gBoxesRecorded)
        return;
    EnterCriticalSection(&gBoxLock);
    // Copied under the lock, since hooked recorders may still be called from plug-in threads.
    gOut["boxes"] = gBoxes;
    LeaveCriticalSection(&gBoxLock);
}

// ---------------------------------------------------------------------------------------------
// Command line

struct Args {
    std::string command;
    std::vector<std::string> positional;
    // Every occurrence of a value option is kept in order; Last uses the final one, while --seek,
    // --at, --pause and --interface use them all.
    std::map<std::string, std::vector<std::string>> values;
    // Flags given twice count once.
    std::set<std::string> flags;
};

// Options that take the next argument as their value.
static const char* const kValueOptions[] = {
    "--dll", "--interface", "--host-version", "--config", "--tmp", "--kind", "--via", "--wav",
    "--seconds", "--seek", "--chunk", "--lag", "--piece", "--piece-ms", "--stall-at", "--stop-after-ms", "--size",
    "--at", "--out", "--pause", "--colors", "--timeout", "--ahead", "--runs", "--linger-ms",
};
// Options without a value; their presence is all that counts.
static const char* const kFlagOptions[] = {
    "--no-config-table", "--no-status-table", "--close-boxes", "--force-open", "--same-handle",
    "--no-length", "--no-tags", "--keep-tmp", "--hook-boxes",
    "--boxes-ok", "--unload", "--plain",
};

// Thrown by the parsing helpers; main reports its text as "usage: ..." with exit code 2.
struct UsageError {
    std::string text;
};

static Args ParseArgs(int argc, wchar_t** argv)
{
    Args args;
    // argv[0] is the program and argv[1] the command, so fewer than two arguments means no
    // command.
    if (argc < 2)
        throw UsageError{"no command"};
    args.command = Utf8(argv[1]);
    for (int i = 2; i < argc; i++) {
        std::string a = Utf8(argv[i]);
        // The length test keeps "--" alone, and anything with a single dash, as positional
        // arguments.
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            bool known = false;
            for (const char* name : kFlagOptions)
                if (a == name) {
                    args.flags.insert(a);
                    known = true;
                }
            for (const char* name : kValueOptions)
                if (a == name) {
                    // The next argument is taken as the value whatever it looks like, so "--lag
                    // --x" gives --lag the value "--x".
                    if (i + 1 >= argc)
                        throw UsageError{a + " needs a value"};
                    args.values[a].push_back(Utf8(argv[++i]));
                    known = true;
                }
            if (!known)
                throw UsageError{"unknown option " + a};
        } else {
            // Positional arguments keep their order; commands that open a track use the first as
            // FILE.
            args.positional.push_back(a);
        }
    }
    return args;
}

static bool Has(const Args& args, const char* option)
{
    // True once the option was given, even if its value is empty.
    return args.values.count(option) > 0;
}

static std::string Last(const Args& args, const char* option, const std::string& fallback)
{
    auto it = args.values.find(option);
    // The fallback is used only when the option never appeared; otherwise the last value given
    // wins.
    return it == args.values.end() ? fallback : it->second.back();
}

static double ParseNumber(const std::string& text, const char* option)
{
    char* end = NULL;
    // strtod must consume the whole text: "1.5" passes, while "1.5s" and "" are refused. Leading
    // spaces are skipped by strtod.
    double value = strtod(text.c_str(), &end);
    if (text.empty() || !end || *end)
        throw UsageError{std::string(option) + ": not a number: " + text};
    return value;
}

static unsigned long long ParseUnsigned(const std::string& text, const char* option)
{
    char* end = NULL;
    // Base 0 follows C rules: "16", "0x10" and "020" all give 16. A leading '-' is refused because
    // strtoull would turn "-1" into the largest value.
    unsigned long long value = strtoull(text.c_str(), &end, 0);
    if (text.empty() || !end || *end || text[0] == '-')
        throw UsageError{std::string(option) + ": not an unsigned number: " + text};
    return value;
}

struct ScheduledSeek {
    // Milliseconds handed to Seek as the target.
    DWORD ms;
    // When to seek: seconds of audio delivered in play, seconds of wall time in vis.
    double at;
};

static std::vector<ScheduledSeek> ParseSeeks(const Args& args)
{
    std::vector<ScheduledSeek> seeks;
    auto it = args.values.find("--seek");
    if (it == args.values.end())
        return seeks;
    for (const std::string& text : it->second) {
        size_t at = text.find('@');
        if (at == std::string::npos)
            throw UsageError{"--seek wants MS@AT_SECONDS: " + text};
        unsigned long long ms = ParseUnsigned(text.substr(0, at), "--seek");
        // Seek takes a DWORD, so larger targets are refused instead of cut.
        if (ms > 0xFFFFFFFFull)
            throw UsageError{"--seek: milliseconds out of range: " + text};
        seeks.push_back({(DWORD)ms, ParseNumber(text.substr(at + 1), "--seek")});
    }
    // Sorted by when they fire; stable_sort keeps seeks with the same time in command-line order.
    std::stable_sort(seeks.begin(), seeks.end(),
                     [](const ScheduledSeek& a, const ScheduledSeek& b) { return a.at < b.at; });
    return seeks;
}

static bool IsUrl(const std::string& path)
{
    // Any text containing "://" counts as a URL and is handed over as it is, never turned into a
    // full path.
    return path.find("://") != std::string::npos;
}

static std::string FullPath(const std::string& path)
{
    std::wstring wide = Wide(path);
    // The size query returns the length with its NUL; the second call returns it without, which
    // the resize uses. If the query fails the path is returned unchanged.
    DWORD n = GetFullPathNameW(wide.c_str(), 0, NULL, NULL);
    if (n == 0)
        return path;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(wide.c_str(), n, &full[0], NULL);
    full.resize(n);
    return Utf8(full);
}

// ---------------------------------------------------------------------------------------------
// The plug-in

static void* const* gTable;           // the plug-in table, NULL when none came back

template <typename Fn>
static Fn Callback(int slot)
{
    // Reads the slot and casts it to the requested function type; NULL when no table came back or
    // the slot is empty, and callers then record the name with NoteMissing.
    return gTable ? (Fn)gTable[slot] : (Fn)NULL;
}

static std::vector<std::string> gMissingSlots;

static void NoteMissing(const char* name)
{
    // Each name is kept once, in the order it was first missed.
    if (std::find(gMissingSlots.begin(), gMissingSlots.end(), name) == gMissingSlots.end())
        gMissingSlots.push_back(name);
    // Rewritten on every call so the report is current even when a crash ends the run later.
    gOut["missing_slots"] = gMissingSlots;
}

static Json ParseGroups(const char* list)
{
    // The list is pairs of NUL-terminated texts, a name then slash-separated extensions, ended by
    // an empty name: "Audio\0mp3/ogg\0\0" gives one group Audio with [mp3, ogg].
    Json groups = Json::array();
    if (!list)
        return groups;
    // The list is the plug-in's constant text; a bound keeps a missing terminator from running on.
    const size_t limit = 65536;
    size_t pos = 0;
    while (pos < limit) {
        std::string name = BoundedText(list + pos, limit - pos);
        if (name.empty())
            break;
        // Steps past the name and its NUL to the extensions text.
        pos += name.size() + 1;
        std::string extensions = pos < limit ? BoundedText(list + pos, limit - pos) : std::string();
        pos += extensions.size() + 1;
        Json group;
        group["name"] = name;
        Json list = Json::array();
        size_t start = 0;
        // Splits on '/'; an empty text gives an empty list, "a//b" gives a, "" and b, and a
        // trailing slash gives a last empty entry because start may equal the size.
        while (start <= extensions.size() && !extensions.empty()) {
            size_t slash = extensions.find('/', start);
            if (slash == std::string::npos)
                slash = extensions.size();
            list.push_back(extensions.substr(start, slash - start));
            start = slash + 1;
        }
        group["extensions"] = list;
        groups.push_back(group);
    }
    return groups;
}

// Parses a tag block (name\0value\0 ... \0) and frees it: it is the host's once handed over.
static void TakeTagBlock(char* block, Json* out, const char* prefix)
{
    std::string p(prefix);
    if (!block) {
        (*out)[p + "tags"] = nullptr;
        return;
    }
    size_t size = 0;
    // One call answers both whether the block is the host's and how long it is, and that length
    // bounds the parse.
    bool ours = HostBlockSize(block, &size);
    if (!ours)
        size = 1 << 20;   // not the host's memory: parse with a bound and leave it alone
    Json tags = Json::object();
    Json order = Json::array();
    size_t pos = 0;
    bool terminated = false;
    // A name of length 0 marks the end; tags_terminated is true only when that end is found within
    // size. A repeated name keeps its last value in tags but appears twice in tag_order.
    while (pos < size) {
        std::string name = BoundedText(block + pos, size - pos);
        if (name.empty()) {
            terminated = true;
            break;
        }
        pos += name.size() + 1;
        std::string value = pos < size ? BoundedText(block + pos, size - pos) : std::string();
        pos += value.size() + 1;
        tags[name] = value;
        order.push_back(name);
    }
    (*out)[p + "tags"] = tags;
    (*out)[p + "tag_order"] = order;
    (*out)[p + "tags_terminated"] = terminated;
    (*out)[p + "tags_host_memory"] = ours;
    // Only host blocks are freed; memory from anywhere else is left to its owner.
    if (ours)
        HostFreeMemory(block);
}

// Asks for each interface number in turn; the last answer is the table used afterwards.
static void RequestInterfaces(GetInterfaceFn getInterface, const std::vector<DWORD>& interfaces)
{
    Json requests = Json::array();
    void* first = NULL;
    // Each number is asked in order and its answer recorded; same_as_first compares against the
    // first non-NULL table of the run.
    for (DWORD number : interfaces) {
        Calling("XMPIN_GetInterface");
        void* table = getInterface(number, HostProvideTable);
        Json r;
        r["interface"] = number;
        r["table"] = table != NULL;
        if (table && !first)
            first = table;
        r["same_as_first"] = table != NULL && table == first;
        requests.push_back(r);
        // Overwritten by every answer, NULL included, so a last request that returns NULL leaves
        // hostsim without a table.
        gTable = (void* const*)table;
    }
    gOut["requests"] = requests;
    gOut["table"] = gTable != NULL;
}

static void DescribeTable(Json* out)
{
    Json& o = *out;
    // The keys are still written, as null, so every load report has the same shape.
    if (!gTable) {
        o["flags"] = nullptr;
        o["name"] = nullptr;
        o["vis_name"] = nullptr;
        o["groups"] = nullptr;
        o["filled_slots"] = nullptr;
        return;
    }
    Calling("reading the plug-in table");
    // Slot 0 is a 32-bit word in a pointer-sized slot: read its low half only.
    DWORD flags = 0;
    // memcpy takes the first four bytes of slot 0, which on little-endian Windows is the low half
    // of the pointer-sized slot.
    memcpy(&flags, &gTable[kSlotFlags], sizeof flags);
    o["flags"] = HexWord(flags);
    o["name"] = gTable[kSlotName] ? Json(BoundedText((const char*)gTable[kSlotName], 4096)) : Json(nullptr);
    o["vis_name"] = gTable[kSlotVisName] ? Json(BoundedText((const char*)gTable[kSlotVisName], 4096)) : Json(nullptr);
    o["groups"] = gTable[kSlotGroups] ? ParseGroups((const char*)gTable[kSlotGroups]) : Json(nullptr);
    Json filled = Json::array();
    // Lists every non-empty slot from 3 up to the last; the vis name slot is left out because it
    // holds text, reported as vis_name.
    for (int slot = 3; slot < kPluginSlotCount; slot++)
        if (slot != kSlotVisName && gTable[slot])
            filled.push_back(slot);
    o["filled_slots"] = filled;
}

// ---------------------------------------------------------------------------------------------
// Opening as the host does

struct OpenOptions {
    // Kept as given when it is a URL, a full path otherwise.
    std::string path;         // as handed to the plug-in (full path, or the URL)
    // Empty for a URL without --via, in which case the plug-in gets a NULL XMPFILE.
    std::string localFile;    // what the XMPFILE reads; empty: no XMPFILE
    DWORD kind = kKindLocal;
    NetShape net;
    bool forceOpen = false;
    // --same-handle: Open gets the very handle that ProbeFile read from.
    bool sameHandle = false;
};

static XMPFILE OpenHandle(const OpenOptions& o, Json* out, const char* key)
{
    // No local file means no XMPFILE and no error.
    if (o.localFile.empty())
        return NULL;
    std::string error;
    XMPFILE file = HostFileOpen(o.localFile, o.kind, o.net, &error);
    // On failure the reason goes under key + "_error", for example file_error.
    if (!file)
        (*out)[std::string(key) + "_error"] = error;
    return file;
}

// Info texts get 4096 bytes; the 256 bytes behind them, or behind a sample buffer, hold a fill
// pattern.
enum { kTextBytes = 4096, kGuardBytes = 256 };

static bool GuardIntact(const unsigned char* guard)
{
    // Any byte that differs from the fill pattern means something was written past the end of the
    // buffer in front.
    for (int i = 0; i < kGuardBytes; i++)
        if (guard[i] != 0xAB)
            return false;
    return true;
}

// A zeroed host text buffer with a guard zone behind it to catch writes past its end.
struct TextBuffer {
    unsigned char bytes[kTextBytes + kGuardBytes];
    TextBuffer()
    {
        // Only the text part is zeroed; the guard gets the pattern that intact checks.
        memset(bytes, 0, kTextBytes);
        memset(bytes + kTextBytes, 0xAB, kGuardBytes);
    }
    char* text() { return (char*)bytes; }
    bool intact() const { return GuardIntact(bytes + kTextBytes); }
};

struct OpenResult {
    // Set even when Open fails, so CloseAsHost always closes it.
    XMPFILE file = NULL;     // the handle Open got (closed by the caller after Close)
    bool opened = false;
    DWORD rate = 0, channels = 0;
};

// Probe, Open, SetFormat, GetTags, GetShortInfo, GetGeneralInfo, GetMessage, as the host does when
// it starts a track. Fills the common keys of play, bench and vis.
static OpenResult OpenAsHost(const OpenOptions& o, Json* out, bool describe)
{
    OpenResult r;
    Json& j = *out;
    XMPFILE probeFile = OpenHandle(o, out, "file");
    // A local file that cannot be opened stops the run before any plug-in call; probe and open are
    // reported as null.
    if (!o.localFile.empty() && !probeFile) {
        j["probe"] = nullptr;
        j["open"] = nullptr;
        return r;
    }
    ProbeFileFn probe = Callback<ProbeFileFn>(kSlotProbeFile);
    BOOL probed = 0;
    if (probe) {
        Calling("ProbeFile");
        probed = probe(o.path.c_str(), probeFile);
        j["probe"] = probed;
    } else {
        NoteMissing("ProbeFile");
        j["probe"] = nullptr;
    }
    XMPFILE file = probeFile;
    if (!o.sameHandle && probeFile) {
        // Each call gets a handle of its own at position 0, unless --same-handle asks otherwise.
        HostFileClose(probeFile);
        // A reopen that fails leaves file NULL and a file_error; Open is then called with a NULL
        // handle.
        file = OpenHandle(o, out, "file");
    }
    r.file = file;
    OpenFn open = Callback<OpenFn>(kSlotOpen);
    // Open follows only a positive probe unless --force-open is given; a missing ProbeFile leaves
    // probed 0, so then only --force-open reaches Open.
    if ((!probed && !o.forceOpen) || !open) {
        if (!open)
            NoteMissing("Open");
        j["open"] = nullptr;
        return r;
    }
    Calling("Open");
    DWORD opened = open(o.path.c_str(), file);
    j["open"] = opened;
    // A failed Open returns with opened false; the handle in r is still closed later by
    // CloseAsHost.
    if (!opened)
        return r;
    r.opened = true;

    // The record is followed by a pattern that SetFormat must leave alone.
    unsigned char record[64];
    // The first sizeof(HostAudioFormat) bytes are zeroed for SetFormat and the rest get a fill
    // pattern, so a write beyond the record shows up.
    memset(record, 0, sizeof(HostAudioFormat));
    memset(record + sizeof(HostAudioFormat), 0xCD, sizeof record - sizeof(HostAudioFormat));
    SetFormatFn setFormat = Callback<SetFormatFn>(kSlotSetFormat);
    if (setFormat) {
        Calling("SetFormat");
        setFormat((HostAudioFormat*)record);
    } else {
        NoteMissing("SetFormat");
    }
    HostAudioFormat format;
    memcpy(&format, record, sizeof format);
    bool formatOverrun = false;
    // Any changed byte after the record sets format_overrun.
    for (size_t i = sizeof(HostAudioFormat); i < sizeof record; i++)
        formatOverrun |= record[i] != 0xCD;
    j["rate"] = format.rate;
    j["channels"] = format.channels;
    j["resolution"] = format.resolution;
    j["channel_mask"] = HexWord(format.channelMask);
    j["format_overrun"] = formatOverrun;
    r.rate = format.rate;
    r.channels = format.channels;
    // The clock needs rate and channels to turn a count of floats into seconds.
    ClockSetFormat(format.rate, format.channels);
    // bench passes false and stops here, so tags, info texts and the message are not asked for.
    if (!describe)
        return r;

    GetTagsFn getTags = Callback<GetTagsFn>(kSlotGetTags);
    if (getTags) {
        Calling("GetTags");
        // The block returned is parsed into tags and, when it is host memory, freed.
        TakeTagBlock(getTags(), out, "");
    } else {
        NoteMissing("GetTags");
    }

    Json overruns = Json::array();
    GetShortInfoFn shortInfo = Callback<GetShortInfoFn>(kSlotGetShortInfo);
    if (shortInfo) {
        TextBuffer text, second;
        Calling("GetShortInfo");
        // GetShortInfo gets two buffers; only the text of the first is reported.
        shortInfo(text.text(), second.text());
        std::string s = BoundedText(text.text(), kTextBytes);
        j["short_info"] = s;
        j["short_info_len"] = s.size();
        if (!text.intact())
            overruns.push_back("GetShortInfo");
    } else {
        NoteMissing("GetShortInfo");
    }
    GetGeneralInfoFn generalInfo = Callback<GetGeneralInfoFn>(kSlotGetGeneralInfo);
    if (generalInfo) {
        TextBuffer text;
        Calling("GetGeneralInfo");
        generalInfo(text.text());
        std::string s = BoundedText(text.text(), kTextBytes);
        j["general_info"] = s;
        j["general_info_len"] = s.size();
        if (!text.intact())
            overruns.push_back("GetGeneralInfo");
    } else {
        NoteMissing("GetGeneralInfo");
    }
    j["info_overruns"] = overruns;
    GetMessageFn message = Callback<GetMessageFn>(kSlotGetMessage);
    if (message) {
        // MessageBegin clears the text and record from any earlier call; the plug-in writes
        // through the host's AddMessageLine, so the results are read from the host side
        // afterwards.
        char* text = MessageBegin();
        Calling("GetMessage");
        message(text);
        j["message"] = HostMessageJson();
        // Merges message_text, message_chain_ok and message_overflow into the top level of this
        // report.
        j.update(HostMessageReportJson());
    } else {
        NoteMissing("GetMessage");
    }
    return r;
}

static double Seconds();

// Closes the track as the host does; close_ms in the report: how long the Close call took.
static void CloseAsHost(OpenResult* r)
{
    // Close is called only for a track that Open accepted.
    if (r->opened) {
        CloseFn close = Callback<CloseFn>(kSlotClose);
        if (close) {
            Calling("Close");
            double started = Seconds();
            close();
            // Timed separately because a Close that waits for plug-in threads shows up here.
            gOut["close_ms"] = (Seconds() - started) * 1000.0;
        } else {
            NoteMissing("Close");
        }
    }
    // The handle is closed in every case, and cleared so that a later call does not pass the
    // closed handle again.
    HostFileClose(r->file);
    r->file = NULL;
}

// ---------------------------------------------------------------------------------------------
// WAV output (32-bit float, format tag 3)

struct WavWriter {
    FILE* f = NULL;
    // Bytes of sample data written so far; WavHeader derives every size field from it.
    uint64_t bytes = 0;
    DWORD channels = 0;
};

// Least significant byte first, the order RIFF files use.
static void Put16(FILE* f, unsigned v) { fputc(v & 255, f); fputc((v >> 8) & 255, f); }
static void Put32(FILE* f, unsigned long v) { Put16(f, v & 0xFFFF); Put16(f, (v >> 16) & 0xFFFF); }

static void WavHeader(WavWriter* w, DWORD rate, DWORD channels)
{
    // The header is written twice, empty at open and with the real sizes at close; each time it
    // overwrites the same 58 bytes at the start.
    uint64_t data = w->bytes;
    // Frames are whole groups of channels floats: 768000 bytes of stereo give 96000 frames.
    unsigned long frames = channels ? (unsigned long)(data / (4 * channels)) : 0;
    fseek(w->f, 0, SEEK_SET);
    fwrite("RIFF", 1, 4, w->f);
    // RIFF size is the file size less 8: 4 for WAVE, 26 for the fmt chunk (8 of header, 18 of
    // body), 12 for fact, 8 for the data header, plus the data; 768000 data bytes give 768050.
    Put32(w->f, (unsigned long)(4 + 26 + 12 + 8 + data));
    fwrite("WAVEfmt ", 1, 8, w->f);
    Put32(w->f, 18);
    // Format tag 3 marks IEEE float samples, which is why a fact chunk with the frame count
    // follows.
    Put16(w->f, 3);
    Put16(w->f, channels);
    Put32(w->f, rate);
    // Byte rate and block alignment use 4 bytes per float: at 48000 Hz stereo, 384000 bytes per
    // second and 8 per frame.
    Put32(w->f, rate * channels * 4);
    Put16(w->f, channels * 4);
    Put16(w->f, 32);
    // The 18-byte fmt body ends with an extension size of 0.
    Put16(w->f, 0);
    fwrite("fact", 1, 4, w->f);
    Put32(w->f, 4);
    Put32(w->f, frames);
    fwrite("data", 1, 4, w->f);
    Put32(w->f, (unsigned long)data);
}

static bool WavOpen(WavWriter* w, const std::string& path, DWORD rate, DWORD channels)
{
    w->f = _wfopen(Wide(path).c_str(), L"wb");
    if (!w->f)
        return false;
    w->channels = channels;
    // The first header reserves its 58 bytes, so the samples written next start right after it.
    WavHeader(w, rate, channels);
    return true;
}

static void WavWrite(WavWriter* w, const float* samples, DWORD count)
{
    // A writer without a file (no --wav, or the file could not be opened) ignores every write.
    if (w->f && count) {
        fwrite(samples, sizeof(float), count, w->f);
        w->bytes += (uint64_t)count * sizeof(float);
    }
}

static void WavClose(WavWriter* w, DWORD rate)
{
    if (!w->f)
        return;
    // Rewrites the header with the final byte and frame counts before the file is closed.
    WavHeader(w, rate, w->channels);
    fclose(w->f);
    w->f = NULL;
}

// ---------------------------------------------------------------------------------------------
// Shared pieces of the commands

static double Seconds()
{
    static LARGE_INTEGER frequency;
    // The frequency is asked for once, on the first call, and kept.
    if (!frequency.QuadPart)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / frequency.QuadPart;
}

static DWORD ParseKind(const std::string& text)
{
    // "1" is accepted and passed through as kind 1, which HostFileKind does not name; "local" and
    // "0" both give kKindLocal.
    if (text == "local" || text == "0" || text == "1")
        return text == "1" ? 1 : kKindLocal;
    if (text == "net" || text == "2")
        return kKindNet;
    if (text == "noseek" || text == "3")
        return kKindNoSeek;
    // Anything else stops the run as a usage error before the plug-in is loaded.
    throw UsageError{"--kind wants local, net or noseek: " + text};
}

static OpenOptions ParseOpenOptions(const Args& args)
{
    if (args.positional.empty())
        throw UsageError{args.command + " needs a FILE"};
    OpenOptions o;
    const std::string& file = args.positional[0];
    o.kind = ParseKind(Last(args, "--kind", "local"));
    // A URL is handed to the plug-in as typed and gets a local file only through --via; a plain
    // path is made full and reads itself unless --via names another file.
    if (IsUrl(file)) {
        o.path = file;
        if (Has(args, "--via"))
            o.localFile = FullPath(Last(args, "--via", ""));
    } else {
        o.path = FullPath(file);
        o.localFile = Has(args, "--via") ? FullPath(Last(args, "--via", "")) : o.path;
    }
    // Piece settings apply only to the net kind; a piece of 0 bytes is refused, while 0 ms between
    // pieces is allowed.
    o.net.pieceBytes = (DWORD)ParseUnsigned(Last(args, "--piece", "16384"), "--piece");
    o.net.pieceMs = (DWORD)ParseUnsigned(Last(args, "--piece-ms", "5"), "--piece-ms");
    if (o.net.pieceBytes == 0)
        throw UsageError{"--piece must be above 0"};
    // Without --stall-at the default of UINT64_MAX stays.
    if (Has(args, "--stall-at"))
        o.net.stallAt = ParseUnsigned(Last(args, "--stall-at", "0"), "--stall-at");
    o.forceOpen = args.flags.count("--force-open") > 0;
    o.sameHandle = args.flags.count("--same-handle") > 0;
    return o;
}

static void ApplyStopAfter(const Args& args)
{
    if (Has(args, "--stop-after-ms"))
        HostStopAfter((DWORD)ParseUnsigned(Last(args, "--stop-after-ms", "0"), "--stop-after-ms"));
}

// Floats per FillSamples call: whole frames only, at least one.
static DWORD ChunkFloats(const Args& args, DWORD channels)
{
    // Default 4608 floats; the range check runs before the channel rounding.
    unsigned long long chunk = ParseUnsigned(Last(args, "--chunk", "4608"), "--chunk");
    if (chunk == 0 || chunk > 16 * 1024 * 1024)
        throw UsageError{"--chunk must be 1 to 16777216"};
    // Rounds down to whole frames: 4608 with 5 channels gives 4605, and 3 with 4 channels gives 0
    // and then 4. Run validates with 0 channels, where no rounding is done.
    if (channels > 0) {
        chunk -= chunk % channels;
        if (chunk == 0)
            chunk = channels;
    }
    return (DWORD)chunk;
}

// A FillSamples buffer with a guard zone behind it.
struct SampleBuffer {
    std::vector<float> floats;
    DWORD count = 0;
    void Init(DWORD n)
    {
        count = n;
        // The vector holds n floats plus 256 guard bytes, that is 64 more floats; Init zeroes the
        // samples and refills the guard, also after an overrun.
        floats.assign(n + kGuardBytes / sizeof(float), 0.0f);
        memset(floats.data() + n, 0xAB, kGuardBytes);
    }
    bool intact() const { return GuardIntact((const unsigned char*)(floats.data() + count)); }
};

// ---------------------------------------------------------------------------------------------
// Commands

static void CommandLoad(const Args&)
{
    // load only reads the table the plug-in returned; no track is opened.
    DescribeTable(&gOut);
}

static void CommandProbe(const Args& args)
{
    OpenOptions o = ParseOpenOptions(args);
    // One handle, one ProbeFile call; its counters are read before the handle is closed.
    XMPFILE file = OpenHandle(o, &gOut, "file");
    if (!o.localFile.empty() && !file) {
        gOut["probe"] = nullptr;
        return;
    }
    ProbeFileFn probe = Callback<ProbeFileFn>(kSlotProbeFile);
    if (probe) {
        Calling("ProbeFile");
        gOut["probe"] = probe(o.path.c_str(), file);
    } else {
        NoteMissing("ProbeFile");
        gOut["probe"] = nullptr;
    }
    gOut["file"] = HostFileJson(file);
    HostFileClose(file);
}

static void CommandInfo(const Args& args)
{
    OpenOptions o = ParseOpenOptions(args);
    XMPFILE file = OpenHandle(o, &gOut, "file");
    if (!o.localFile.empty() && !file) {
        gOut["ok"] = nullptr;
        return;
    }
    GetFileInfoFn info = Callback<GetFileInfoFn>(kSlotGetFileInfo);
    if (!info) {
        NoteMissing("GetFileInfo");
        gOut["ok"] = nullptr;
        HostFileClose(file);
        return;
    }
    float* length = NULL;
    char* tags = NULL;
    // --no-length and --no-tags pass NULL for those out-pointers, to see how the plug-in copes
    // without them.
    bool wantLength = !args.flags.count("--no-length");
    bool wantTags = !args.flags.count("--no-tags");
    Calling("GetFileInfo");
    BOOL ok = info(o.path.c_str(), file, wantLength ? &length : NULL, wantTags ? &tags : NULL);
    gOut["ok"] = ok;
    // The length must come back in a host block holding at least one float; length_host_memory
    // records whether it did, and HostFreeMemory frees it only when it is a live host block.
    if (length) {
        gOut["length"] = *length;
        size_t size = 0;
        gOut["length_host_memory"] = HostBlockSize(length, &size) && size >= sizeof(float);
        HostFreeMemory(length);
    } else {
        gOut["length"] = nullptr;
    }
    // Tags asked for but returned as NULL are reported as null by TakeTagBlock.
    if (wantTags)
        TakeTagBlock(tags, &gOut, "");
    else
        gOut["tags"] = nullptr;
    gOut["file"] = HostFileJson(file);
    HostFileClose(file);
}

static Json SeeksJson(const std::vector<ScheduledSeek>& seeks)
{
    Json list = Json::array();
    for (const ScheduledSeek& s : seeks) {
        Json e;
        e["ms"] = s.ms;
        e["at"] = s.at;
        // Keys start as null, so a seek that never fires still appears with its time and empty
        // results.
        e["result"] = nullptr;
        e["seek_ms"] = nullptr;
        e["first_fill_ms"] = nullptr;
        list.push_back(e);
    }
    return list;
}

static double SeekNow(DWORD ms, Json* entry)
{
    SeekFn seek = Callback<SeekFn>(kSlotSeek);
    if (!seek) {
        // A missing Seek counts as a failed seek, -1, and nothing is reset.
        NoteMissing("Seek");
        return -1.0;
    }
    Calling("Seek");
    double started = Seconds();
    double result = seek(ms);
    (*entry)["seek_ms"] = (Seconds() - started) * 1000.0;
    (*entry)["result"] = result;
    // Only a result of 0 or more restarts the clock, at the target: ms 30000 gives base 30.0 and a
    // new generation.
    if (result >= 0)
        ClockReset(ms * 0.001);
    return result;
}

static void CommandPlay(const Args& args)
{
    OpenOptions o = ParseOpenOptions(args);
    std::vector<ScheduledSeek> seeks = ParseSeeks(args);
    double limit = Has(args, "--seconds") ? ParseNumber(Last(args, "--seconds", ""), "--seconds") : -1.0;
    double lag = ParseNumber(Last(args, "--lag", "0"), "--lag");
    // play decodes as fast as the plug-in delivers, so the clock follows the floats handed over
    // rather than the wall clock.
    ClockConfigure(kClockDelivered, lag);
    // Reset before Open so calls made while opening see time 0.
    ClockReset(0.0);
    ApplyStopAfter(args);

    OpenResult r = OpenAsHost(o, &gOut, true);
    Json seekList = SeeksJson(seeks);
    uint64_t floats = 0;
    if (r.opened) {
        DWORD chunk = ChunkFloats(args, r.channels);
        gOut["chunk"] = chunk;
        WavWriter wav;
        if (Has(args, "--wav") && !WavOpen(&wav, FullPath(Last(args, "--wav", "")), r.rate, r.channels))
            gOut["wav_error"] = "cannot write " + Last(args, "--wav", "");
        FillSamplesFn fill = Callback<FillSamplesFn>(kSlotFillSamples);
        if (!fill)
            NoteMissing("FillSamples");
        SampleBuffer buffer;
        buffer.Init(chunk);
        // Floats per second of audio: 44100 Hz stereo gives 88200.
        double perSecond = (double)r.rate * r.channels;
        // Deliveries are counted in this generation until a seek starts another.
        unsigned gen = ClockReset(0.0);
        ClockSetPlaying(true);
        size_t nextSeek = 0;
        unsigned calls = 0;
        bool overrun = false, overreport = false;
        const char* stop = "short";
        Json* timedSeek = NULL;  // the seek whose first FillSamples comes next
        while (fill) {
            // Seconds of audio handed over since the start, seeks included, not the position in
            // the track: 88200 floats at 44100 Hz stereo are 1.0 s.
            double delivered = perSecond > 0 ? floats / perSecond : 0.0;
            // Every seek whose time has come runs before the next fill, in sorted order; gen is
            // read after each so the next deliveries count in the new generation.
            while (nextSeek < seeks.size() && delivered >= seeks[nextSeek].at) {
                seekList[nextSeek]["delivered"] = delivered;
                SeekNow(seeks[nextSeek].ms, &seekList[nextSeek]);
                // When several seeks fire together only the last gets first_fill_ms.
                timedSeek = &seekList[nextSeek];
                gen = ClockGeneration();
                nextSeek++;
            }
            // Checked before each fill; a limit of -1 means none.
            if (limit >= 0 && delivered >= limit) {
                stop = "seconds";
                break;
            }
            Calling("FillSamples");
            double started = Seconds();
            DWORD got = fill(buffer.floats.data(), chunk);
            if (timedSeek) {
                (*timedSeek)["first_fill_ms"] = (Seconds() - started) * 1000.0;
                timedSeek = NULL;
            }
            calls++;
            // A broken guard is recorded and the buffer reset, so later calls are checked against
            // a fresh guard.
            if (!buffer.intact()) {
                overrun = true;
                buffer.Init(chunk);
            }
            // A count above the buffer is cut to it, so the WAV and the clock never read past the
            // floats that exist.
            if (got > chunk) {
                overreport = true;
                got = chunk;
            }
            floats += got;
            WavWrite(&wav, buffer.floats.data(), got);
            ClockAddDelivered(got, gen);
            // A short return ends the stream; stop stays "short".
            if (got < chunk)
                break;
            // Without a rate or channels delivered stays 0, so neither the seconds limit nor any
            // seek could ever fire.
            if (perSecond <= 0) {
                stop = "no_format";
                break;
            }
        }
        gOut["fill_calls"] = calls;
        // null when there was no FillSamples to call.
        gOut["stop_reason"] = fill ? Json(stop) : Json(nullptr);
        gOut["fill_overrun"] = overrun;
        gOut["fill_overreport"] = overreport;
        gOut["playback_time"] = ClockReportedTime();
        WavClose(&wav, r.rate);
    }
    gOut["floats"] = floats;
    double perSecond = (double)r.rate * r.channels;
    gOut["seconds"] = perSecond > 0 ? floats / perSecond : 0.0;
    gOut["seeks"] = seekList;
    // The run ends: a read still waiting must give up, and the host no longer plays.
    HostRequestStop();
    ClockSetPlaying(false);
    // The file's counters are taken before CloseAsHost closes the handle.
    XMPFILE file = r.file;
    Json fileJson = HostFileJson(file);
    CloseAsHost(&r);
    gOut["file"] = fileJson;
}

static void CommandBench(const Args& args)
{
    OpenOptions o = ParseOpenOptions(args);
    // --runs 0 is raised to 1, so at least one run is made.
    int runs = (int)ParseUnsigned(Last(args, "--runs", "2"), "--runs");
    if (runs < 1)
        runs = 1;
    ClockConfigure(kClockDelivered, 0.0);
    double best = -1.0;
    uint64_t pluginFloats = 0;
    FillSamplesFn fill = Callback<FillSamplesFn>(kSlotFillSamples);
    if (!fill)
        NoteMissing("FillSamples");
    for (int run = 0; run < runs && fill; run++) {
        // Each run's time covers opening and decoding, not Close; the best of all runs is
        // reported.
        double start = Seconds();
        Json scratch;
        OpenResult r = OpenAsHost(o, &scratch, false);
        // Only the first run's probe, open, rate and channels reach the report; the scratch object
        // of later runs is discarded.
        if (run == 0) {
            for (const char* key : {"probe", "open", "rate", "channels"})
                gOut[key] = scratch.contains(key) ? scratch[key] : Json(nullptr);
        }
        // A track that does not open ends the bench; if that happens on the first run
        // plugin_seconds stays null.
        if (!r.opened) {
            CloseAsHost(&r);
            break;
        }
        DWORD chunk = ChunkFloats(args, r.channels);
        SampleBuffer buffer;
        buffer.Init(chunk);
        unsigned gen = ClockReset(0.0);
        ClockSetPlaying(true);
        uint64_t floats = 0;
        // Decodes to the end with no guard checks, seeks or limit, so the timing holds only
        // FillSamples work.
        for (;;) {
            Calling("FillSamples");
            DWORD got = fill(buffer.floats.data(), chunk);
            if (got > chunk)
                got = chunk;
            floats += got;
            ClockAddDelivered(got, gen);
            if (got < chunk)
                break;
        }
        double elapsed = Seconds() - start;
        ClockSetPlaying(false);
        CloseAsHost(&r);
        if (best < 0 || elapsed < best)
            best = elapsed;
        // The float count of the last run is reported, for comparing with the plain decode's.
        pluginFloats = floats;
    }
    gOut["plugin_seconds"] = best < 0 ? Json(nullptr) : Json(best);
    gOut["plugin_floats"] = pluginFloats;

    double plainBest = -1.0;
    uint64_t plainFloats = 0;
    // The plain decode reads a URL directly, or else the local file.
    if (!o.localFile.empty() || IsUrl(o.path)) {
        for (int run = 0; run < runs; run++) {
            Calling("plain FFmpeg decode");
            PlainDecodeResult p = PlainDecode(IsUrl(o.path) ? o.path : o.localFile);
            if (!p.ok) {
                gOut["plain_error"] = p.error;
                break;
            }
            if (plainBest < 0 || p.seconds < plainBest)
                plainBest = p.seconds;
            plainFloats = p.floats;
            gOut["plain_rate"] = p.rate;
            gOut["plain_channels"] = p.channels;
        }
    }
    gOut["plain_seconds"] = plainBest < 0 ? Json(nullptr) : Json(plainBest);
    gOut["plain_floats"] = plainFloats;
    // Plug-in time over plain time: 2.0 s against 1.6 s gives 1.25; null when either is missing.
    gOut["ratio"] = best > 0 && plainBest > 0 ? Json(best / plainBest) : Json(nullptr);
    gOut["runs"] = runs;
}

// ---------------------------------------------------------------------------------------------
// vis: real-time playback with painting

struct VisDecoder {
    FillSamplesFn fill;
    DWORD chunk;
    double ahead;                 // seconds of audio the host keeps ready beyond the played time
    // Set by the main thread to end the decoding thread's loop.
    volatile LONG stop;
    volatile LONG ended;          // a short FillSamples; a later successful seek clears it
    // Published with InterlockedExchange after seekReturned is written, so the decoding thread
    // reading it finds that seek's time.
    volatile LONG seekMark;       // 1 + the index of the last seek made (0: none yet)
    // Both vectors are sized before the thread starts and never resized while it runs.
    std::vector<double> seekReturned;  // per seek: Seconds() when its Seek call returned
    std::vector<double> firstFillMs;   // per seek: from then to the return of the next
                                       // FillSamples; -1: none came
    uint64_t floats;              // written by the decoding thread only
    unsigned calls;
    unsigned shortReturns;
};

static DWORD WINAPI VisDecodeThread(void* param)
{
    VisDecoder* d = (VisDecoder*)param;
    Calling("FillSamples (decoding thread)");
    SampleBuffer buffer;
    buffer.Init(d->chunk);
    while (!d->stop) {
        // A host sleeps until its buffer needs filling instead of polling it, so the process's
        // CPU time is what playback costs; a seek or the stop is noticed within 20 ms.
        double spare = d->ended ? 1.0 : ClockDeliveredTime() - ClockReportedTime() - d->ahead;
        if (spare >= 0) {
            // spare is delivered less reported less ahead: with 3.2, 2.5 and 0.5 it is 0.2, so a
            // 20 ms sleep; at 0.005 the sleep is 6 ms. An ended stream always sleeps.
            Sleep(spare >= 0.019 ? 20 : (DWORD)(spare * 1000) + 1);
            continue;
        }
        // Read before the call, so floats from a fill that a seek overtook are dropped by
        // ClockAddDelivered.
        unsigned gen = ClockGeneration();
        DWORD got = d->fill(buffer.floats.data(), d->chunk);
        // The plug-in's Seek and FillSamples exclude each other, so a call that returns after a
        // Seek returned has run after it, though it may have been made (and waited) before.
        LONG mark = d->seekMark;
        // Set once per seek, only for the latest published one; an earlier seek of a quick burst
        // may keep -1.
        if (mark > 0 && d->firstFillMs[mark - 1] < 0)
            d->firstFillMs[mark - 1] = (Seconds() - d->seekReturned[mark - 1]) * 1000.0;
        if (got > d->chunk)
            got = d->chunk;
        d->calls++;
        d->floats += got;
        ClockAddDelivered(got, gen);
        // A seek that came in meanwhile restarts the audio, so this short read no longer ends it.
        if (got < d->chunk && gen == ClockGeneration()) {
            d->shortReturns++;
            InterlockedExchange(&d->ended, 1);
        }
    }
    return 0;
}

struct PauseRange {
    double from, to;
};

static bool WriteBmp(const std::string& path, const void* bits, int width, int height)
{
    FILE* f = _wfopen(Wide(path).c_str(), L"wb");
    if (!f)
        return false;
    // 4 bytes a pixel keeps every row a multiple of 4, so rows need no padding.
    DWORD imageBytes = (DWORD)width * height * 4;
    BITMAPFILEHEADER fh = {};
    BITMAPINFOHEADER ih = {};
    fh.bfType = 0x4D42;
    // Pixels follow the two headers directly, with no palette.
    fh.bfOffBits = sizeof fh + sizeof ih;
    fh.bfSize = fh.bfOffBits + imageBytes;
    ih.biSize = sizeof ih;
    ih.biWidth = width;
    ih.biHeight = height;    // the DIB section is bottom-up, as the file wants it
    ih.biPlanes = 1;
    ih.biBitCount = 32;
    ih.biCompression = BI_RGB;
    ih.biSizeImage = imageBytes;
    bool ok = fwrite(&fh, sizeof fh, 1, f) == 1 && fwrite(&ih, sizeof ih, 1, f) == 1 &&
              fwrite(bits, 1, imageBytes, f) == imageBytes;
    fclose(f);
    return ok;
}

static Json MeanColor(const unsigned char* bits, int width, int height)
{
    double sum[3] = {0, 0, 0};
    // Sums the first three bytes of each 4-byte pixel; the fourth is ignored.
    size_t pixels = (size_t)width * height;
    for (size_t i = 0; i < pixels; i++)
        for (int c = 0; c < 3; c++)
            sum[c] += bits[i * 4 + c];
    // Guards the division, though width and height are at least 1 in every caller.
    if (!pixels)
        pixels = 1;
    // Stored as blue, green, red; reported as red, green, blue.
    return Json::array({sum[2] / pixels, sum[1] / pixels, sum[0] / pixels});
}

// The most private memory the process has had. Wine's PeakPagefileUsage is the current usage,
// not a peak, so the usage is also sampled as the run goes (with every paint).
struct PrivateBytesPeak {
    uint64_t most = 0;
    bool known = false;
    void Sample()
    {
        PROCESS_MEMORY_COUNTERS memory = {};
        memory.cb = sizeof memory;
        // A failed query leaves known unchanged, so if every query fails the peak is reported as
        // null.
        if (!GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory))
            return;
        known = true;
        // Takes the larger of current and reported peak usage, and most keeps the largest sample
        // seen.
        uint64_t now = memory.PagefileUsage > memory.PeakPagefileUsage ? memory.PagefileUsage
                                                                       : memory.PeakPagefileUsage;
        if (now > most)
            most = now;
    }
    uint64_t Peak()
    {
        // One last sample, so usage right before the report is counted too.
        Sample();
        return most;
    }
};

static void CommandVis(const Args& args)
{
    OpenOptions o = ParseOpenOptions(args);
    std::vector<ScheduledSeek> seeks = ParseSeeks(args);
    int width = 640, height = 360;
    if (Has(args, "--size")) {
        std::string size = Last(args, "--size", "");
        // Both sides must be 1 to 8192.
        if (sscanf(size.c_str(), "%dx%d", &width, &height) != 2 || width < 1 || height < 1 ||
            width > 8192 || height > 8192)
            throw UsageError{"--size wants WxH: " + size};
    }
    std::vector<double> shotTimes;
    if (args.values.count("--at"))
        for (const std::string& t : args.values.at("--at"))
            shotTimes.push_back(ParseNumber(t, "--at"));
    // Shots are taken in time order whatever order --at gave them.
    std::sort(shotTimes.begin(), shotTimes.end());
    std::vector<PauseRange> pauses;
    if (args.values.count("--pause"))
        for (const std::string& t : args.values.at("--pause")) {
            // The search starts at index 1 so a leading minus on FROM is not taken as the
            // separator; "2.5-4" pauses from 2.5 to 4 s of wall time.
            size_t dash = t.find('-', 1);
            if (dash == std::string::npos)
                throw UsageError{"--pause wants FROM-TO: " + t};
            pauses.push_back({ParseNumber(t.substr(0, dash), "--pause"), ParseNumber(t.substr(dash + 1), "--pause")});
        }
    DWORD colors[3] = {0x000000, 0xFFFFFF, 0x808080};
    if (Has(args, "--colors")) {
        std::string text = Last(args, "--colors", "");
        unsigned long c[3];
        char tail;
        // %li also accepts hex such as 0xFF0000; exactly three matches means nothing follows,
        // while a trailing character makes four and is refused.
        if (sscanf(text.c_str(), "%li,%li,%li%c", (long*)&c[0], (long*)&c[1], (long*)&c[2], &tail) != 3)
            throw UsageError{"--colors wants c0,c1,c2: " + text};
        for (int i = 0; i < 3; i++)
            colors[i] = (DWORD)c[i];
    }
    std::string outDir = FullPath(Last(args, "--out", "."));
    // Without --seconds the run lasts until half a second after the last shot, or 600 s when there
    // are no shots.
    double limit = Has(args, "--seconds") ? ParseNumber(Last(args, "--seconds", ""), "--seconds")
                   : !shotTimes.empty() ? shotTimes.back() + 0.5
                   : 600.0;
    double ahead = ParseNumber(Last(args, "--ahead", "0.5"), "--ahead");
    ApplyStopAfter(args);
    // vis plays in real time, so the reported time follows the wall clock.
    ClockConfigure(kClockWall, 0.0);
    ClockReset(0.0);

    OpenResult r = OpenAsHost(o, &gOut, true);
    Json seekList = SeeksJson(seeks);
    Json shots = Json::array();
    gOut["colors"] = Json::array({HexWord(colors[0]), HexWord(colors[1]), HexWord(colors[2])});
    // A track that did not open still gets empty seeks and shots and has its handle closed.
    if (!r.opened) {
        gOut["seeks"] = seekList;
        gOut["shots"] = shots;
        CloseAsHost(&r);
        return;
    }

    VisOpenFn visOpen = Callback<VisOpenFn>(kSlotVisOpen);
    VisGetSizeFn visGetSize = Callback<VisGetSizeFn>(kSlotVisGetSize);
    VisPaintFn visPaint = Callback<VisPaintFn>(kSlotVisPaint);
    VisCloseFn visClose = Callback<VisCloseFn>(kSlotVisClose);
    if (visOpen) {
        Calling("VisOpen");
        gOut["vis_open"] = visOpen(colors);
    } else {
        NoteMissing("VisOpen");
    }
    SIZE size = {0, 0};
    if (visGetSize) {
        Calling("VisGetSize");
        // The size the plug-in asks for is only reported; painting uses --size.
        visGetSize(NULL, &size);
        gOut["vis_size"] = Json::array({size.cx, size.cy});
    } else {
        NoteMissing("VisGetSize");
        gOut["vis_size"] = nullptr;
    }
    if (!visPaint)
        NoteMissing("VisPaint");

    HDC dc = CreateCompatibleDC(NULL);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    // Positive height gives a bottom-up DIB, the row order WriteBmp writes.
    bi.bmiHeader.biHeight = height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = NULL;
    HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
    // The previous bitmap is kept so it can be selected back before the DIB is deleted.
    HGDIOBJ oldBitmap = dib ? SelectObject(dc, dib) : NULL;
    // The run goes on without painting; the loop checks dib before each paint.
    if (!dc || !dib) {
        gOut["vis_error"] = "cannot create the memory DC or DIB section";
    }

    VisDecoder decoder = {};
    decoder.fill = Callback<FillSamplesFn>(kSlotFillSamples);
    decoder.chunk = ChunkFloats(args, r.channels);
    decoder.ahead = ahead;
    // seekReturned and firstFillMs get one entry per seek up front, -1 meaning no fill has come
    // since.
    decoder.seekReturned.assign(seeks.size(), 0.0);
    decoder.firstFillMs.assign(seeks.size(), -1.0);
    HANDLE thread = NULL;
    // Reset again after opening, so time starts with the painting loop.
    ClockReset(0.0);
    ClockSetPlaying(true);
    if (decoder.fill)
        thread = CreateThread(NULL, 0, VisDecodeThread, &decoder, 0, NULL);
    else
        NoteMissing("FillSamples");

    unsigned paints = 0, drawn = 0;
    PrivateBytesPeak peakPrivate;
    size_t nextShot = 0, nextSeek = 0;
    std::vector<bool> pauseActive(pauses.size(), false);
    // Baselines, so the play costs below count only the loop.
    double processCpu0 = CpuSeconds(), paintCpu0 = CpuSeconds(GetCurrentThread());
    double start = Seconds();
    unsigned frame = 0;
    for (;;) {
        // Wall seconds since the loop began; seeks, pauses, shots and the limit are all measured
        // on this.
        double now = Seconds() - start;
        if (now >= limit)
            break;
        // All audio played and nothing left to do: a stopped track ends the run early.
        if (decoder.ended && ClockReportedTime() >= ClockDeliveredTime() - 1e-9 && nextSeek >= seeks.size() &&
            nextShot >= shotTimes.size())
            break;
        bool paused = false;
        // Paused while now lies in any range, from included and to excluded.
        for (size_t i = 0; i < pauses.size(); i++)
            paused |= now >= pauses[i].from && now < pauses[i].to;
        ClockSetPaused(paused);
        while (nextSeek < seeks.size() && now >= seeks[nextSeek].at) {
            seekList[nextSeek]["wall"] = now;
            // ended is cleared only by a successful seek; a failed one leaves a finished track
            // finished.
            if (SeekNow(seeks[nextSeek].ms, &seekList[nextSeek]) >= 0)
                InterlockedExchange(&decoder.ended, 0);
            // The return time is stored before seekMark is published.
            decoder.seekReturned[nextSeek] = Seconds();
            InterlockedExchange(&decoder.seekMark, (LONG)nextSeek + 1);
            nextSeek++;
        }
        if (visPaint && dib) {
            Calling("VisPaint");
            BOOL painted = visPaint(dc, width, height, 0);
            // GDI may batch drawing; GdiFlush makes sure the DIB holds this paint before a shot
            // reads it.
            GdiFlush();
            paints++;
            if (painted)
                drawn++;
        }
        // Sampled each frame because the peak that Windows reports may not be a true peak.
        peakPrivate.Sample();
        while (nextShot < shotTimes.size() && now >= shotTimes[nextShot]) {
            char name[64];
            // Names carry the shot's index and time, for example "shot-00-2.50.bmp".
            snprintf(name, sizeof name, "shot-%02u-%.2f.bmp", (unsigned)nextShot, shotTimes[nextShot]);
            std::string path = outDir + "\\" + name;
            Json shot;
            shot["at"] = shotTimes[nextShot];
            shot["wall"] = now;
            shot["playback_time"] = ClockReportedTime();
            if (bits && WriteBmp(path, bits, width, height)) {
                shot["path"] = path;
                // mean is reported in red, green, blue order.
                shot["mean"] = MeanColor((const unsigned char*)bits, width, height);
            } else {
                shot["path"] = nullptr;
            }
            shots.push_back(shot);
            nextShot++;
        }
        frame++;
        // Frames are paced against absolute times frame/30, so sleep errors do not add up: frame
        // 30 is due at 1.0 s.
        double next = frame / 30.0;
        double wait = next - (Seconds() - start);
        if (wait > 0)
            Sleep((DWORD)(wait * 1000));
    }
    double wall = Seconds() - start;
    // Taken at the end of the loop, before the stop, so it is what was heard.
    double played = ClockReportedTime();
    // What playing cost, split by thread: this one paints (VisPaint with its stretching), the
    // decoding thread pulls FillSamples, the rest is the plug-in's own threads (video) and Wine's.
    double playCpu = CpuSeconds() - processCpu0;
    double paintCpu = CpuSeconds(GetCurrentThread()) - paintCpu0;
    // CpuSeconds of the thread handle counts the decoding thread's whole life, which began with
    // the loop.
    double decodingCpu = thread ? CpuSeconds(thread) : 0.0;

    // Stop: IsPlaying answers 0 from here; a few more paints show what a stopped host sees.
    ClockSetPlaying(false);
    // The thread sees stop within 20 ms; HostRequestStop lets a FillSamples waiting for data give
    // up, and the watchdog still bounds the wait.
    InterlockedExchange(&decoder.stop, 1);
    HostRequestStop();
    if (thread) {
        Calling("waiting for the decoding thread");
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    unsigned afterStop = 0, afterStopDrawn = 0;
    // Three paints about 33 ms apart, only when painting was possible.
    for (int i = 0; i < 3 && visPaint && dib; i++) {
        Calling("VisPaint");
        afterStopDrawn += visPaint(dc, width, height, 0) ? 1 : 0;
        afterStop++;
        Sleep(33);
    }
    if (visClose) {
        Calling("VisClose");
        visClose();
    } else {
        NoteMissing("VisClose");
    }
    // The file's counters are read before the handle is closed.
    Json fileJson = HostFileJson(r.file);
    CloseAsHost(&r);

    if (dib) {
        // The old bitmap goes back into the DC before the DIB is deleted.
        SelectObject(dc, oldBitmap);
        DeleteObject(dib);
    }
    if (dc)
        DeleteDC(dc);

    gOut["size"] = Json::array({width, height});
    gOut["paints"] = paints;
    gOut["paints_drawn"] = drawn;
    gOut["paints_after_stop"] = afterStop;
    gOut["paints_after_stop_drawn"] = afterStopDrawn;
    gOut["shots"] = shots;
    for (size_t i = 0; i < seeks.size(); i++)
        if (decoder.firstFillMs[i] >= 0)
            seekList[i]["first_fill_ms"] = decoder.firstFillMs[i];
    gOut["seeks"] = seekList;
    gOut["fill_calls"] = decoder.calls;
    gOut["short_returns"] = decoder.shortReturns;
    gOut["floats"] = decoder.floats;
    double perSecond = (double)r.rate * r.channels;
    gOut["seconds"] = perSecond > 0 ? decoder.floats / perSecond : 0.0;
    gOut["played_seconds"] = played;
    gOut["wall_seconds"] = wall;
    // Total process CPU up to here, opening and loading included, unlike play_cpu_seconds.
    gOut["cpu_seconds"] = CpuSeconds();
    gOut["play_cpu_seconds"] = playCpu;
    gOut["thread_cpu_seconds"] = {{"paint", paintCpu}, {"decoding", decodingCpu},
                                  {"other", playCpu - paintCpu - decodingCpu}};
    // What a 32-bit host must find room for: the most memory the process had committed.
    gOut["peak_private_bytes"] = peakPrivate.known ? Json(peakPrivate.Peak()) : Json(nullptr);
    gOut["file"] = fileJson;

    // The yardstick, in this same program once the track is closed: plain decoding and BGRA
    // conversion of the span that was played, on this thread alone.
    if (args.flags.count("--plain")) {
        Json plain;
        if (o.localFile.empty() && !IsUrl(o.path)) {
            plain["error"] = "no local path";
        } else {
            Calling("plain FFmpeg video decode");
            // Decodes the span that was played, so both figures cover the same stretch of the
            // track.
            PlainVideoResult p = PlainVideoDecode(IsUrl(o.path) ? o.path : o.localFile, played);
            plain["pictures"] = p.pictures;
            plain["size"] = Json::array({p.width, p.height});
            plain["seconds"] = played;
            plain["cpu_seconds"] = p.cpuSeconds;
            plain["wall_seconds"] = p.wallSeconds;
            if (!p.ok)
                plain["error"] = p.error;
            // Play CPU over plain CPU: 3.0 s against 1.5 s gives 2.0.
            if (p.ok && p.cpuSeconds > 0)
                gOut["cpu_ratio"] = playCpu / p.cpuSeconds;
        }
        gOut["plain"] = plain;
    }
}

// Sums dropped=N over the video thread's counter lines.
static void CountDropped(const Json& log)
{
    long long sum = 0, last = 0;
    bool any = false;
    for (const Json& line : log) {
        // Every log entry is a string, since ReadLogLines pushes only strings, so get_ref does not
        // throw here.
        const std::string& text = line.get_ref<const std::string&>();
        if (text.compare(0, 3, "vt:") != 0)
            continue;
        size_t at = text.find("dropped=");
        if (at == std::string::npos)
            continue;
        // atoll reads the digits after "dropped=" and stops at the first other character: "vt: a
        // dropped=3 b" gives 3.
        last = atoll(text.c_str() + at + 8);
        sum += last;
        any = true;
    }
    gOut["dropped"] = sum;
    gOut["dropped_last"] = any ? Json(last) : Json(nullptr);
}

// The figures of the last "vt: totals" line (the video thread's since the attach): pictures
// shown, due to shown (median/p99), conversion (median/p99/max), the longest paint wait.
static void ReadTimingTotals(const Json& log)
{
    const char* totals = NULL;
    for (const Json& line : log) {
        const std::string& text = line.get_ref<const std::string&>();
        // Later matches replace earlier ones, so the last totals line wins.
        if (text.compare(0, 11, "vt: totals ") == 0)
            totals = text.c_str();
    }
    long shown = 0;
    double dueMedian = 0, dueP99 = 0, convertMedian = 0, convertP99 = 0, convertMax = 0, paintWait = 0;
    // All seven figures must parse; a missing or shorter line makes every key null.
    if (!totals || sscanf(totals, "vt: totals shown=%ld due_to_shown_ms=%lf/%lf convert_ms=%lf/%lf/%lf paint_wait_ms=%lf",
                          &shown, &dueMedian, &dueP99, &convertMedian, &convertP99, &convertMax, &paintWait) != 7) {
        gOut["pictures_shown"] = nullptr;
        gOut["due_to_shown_ms"] = nullptr;
        gOut["convert_ms"] = nullptr;
        gOut["paint_wait_ms_max"] = nullptr;
        return;
    }
    gOut["pictures_shown"] = shown;
    gOut["due_to_shown_ms"] = {{"median", dueMedian}, {"p99", dueP99}};
    gOut["convert_ms"] = {{"median", convertMedian}, {"p99", convertP99}, {"max", convertMax}};
    gOut["paint_wait_ms_max"] = paintWait;
}

static void CommandShowBox(int slot, const char* name)
{
    ShowAboutFn show = Callback<ShowAboutFn>(slot);
    if (!show) {
        NoteMissing(name);
        gOut["shown"] = false;
        return;
    }
    Calling(name);
    // No parent window is passed; the box watcher or the hooks keep the box from blocking the run.
    show(NULL);
    gOut["shown"] = true;
}

// ---------------------------------------------------------------------------------------------
// main

static std::wstring ExeFolder()
{
    wchar_t path[MAX_PATH * 4] = {0};
    // Cut at the last backslash to the folder; the default DLL is looked for beside the program.
    GetModuleFileNameW(NULL, path, MAX_PATH * 4);
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash)
        *slash = 0;
    return path;
}

// Points TMP and TEMP at the run's private folder before the plug-in can ask for it.
static bool SetUpTmp(const Args& args, std::string* error)
{
    if (Has(args, "--tmp")) {
        // A --tmp folder is created when missing, a failure ignored here because the attribute
        // check below decides, and it is never removed.
        gTmpDir = Wide(FullPath(Last(args, "--tmp", "")));
        CreateDirectoryW(gTmpDir.c_str(), NULL);
    } else {
        wchar_t base[MAX_PATH + 1] = {0};
        GetTempPathW(MAX_PATH + 1, base);
        wchar_t name[64];
        // A new folder named from the process id and tick count, created fresh and removed at the
        // end unless --keep-tmp.
        swprintf(name, 64, L"hostsim-%lu-%llu", GetCurrentProcessId(), (unsigned long long)GetTickCount64());
        gTmpDir = std::wstring(base) + name;
        if (!CreateDirectoryW(gTmpDir.c_str(), NULL)) {
            *error = "cannot create " + Utf8(gTmpDir);
            return false;
        }
        gRemoveTmp = !args.flags.count("--keep-tmp");
    }
    DWORD attributes = GetFileAttributesW(gTmpDir.c_str());
    // Covers both a missing --tmp folder and a file of that name.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = "no folder " + Utf8(gTmpDir);
        return false;
    }
    SetEnvironmentVariableW(L"TMP", gTmpDir.c_str());
    SetEnvironmentVariableW(L"TEMP", gTmpDir.c_str());
    // The C runtime keeps its own copy of the environment, so getenv and the Win32 calls both see
    // the private folder.
    _wputenv_s(L"TMP", gTmpDir.c_str());
    _wputenv_s(L"TEMP", gTmpDir.c_str());
    gLogPath = gTmpDir + L"\\quenvo-video.log";
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(gLogPath.c_str(), GetFileExInfoStandard, &data))
        gLogStart = ((LONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    gOut["tmp"] = Utf8(gTmpDir);
    return true;
}

// Run refuses any other command before anything is loaded.
static const char* const kCommands[] = {"load", "probe", "info", "play", "bench", "vis", "about", "settings"};

static int Run(int argc, wchar_t** argv)
{
    Args args = ParseArgs(argc, argv);
    bool known = false;
    for (const char* c : kCommands)
        known |= args.command == c;
    if (!known)
        throw UsageError{"unknown command " + args.command};
    gOut["command"] = args.command;

    HostOptions options;
    // The default text gives the same value as HostOptions' own default.
    options.hostVersion = (DWORD)ParseUnsigned(Last(args, "--host-version", "0x03080200"), "--host-version");
    options.noConfigTable = args.flags.count("--no-config-table") > 0;
    options.noStatusTable = args.flags.count("--no-status-table") > 0;
    std::vector<DWORD> interfaces;
    if (args.values.count("--interface"))
        for (const std::string& t : args.values.at("--interface"))
            interfaces.push_back((DWORD)ParseUnsigned(t, "--interface"));
    else
        interfaces.push_back(4);
    if (Has(args, "--timeout"))
        gTimeoutMs = (DWORD)(ParseNumber(Last(args, "--timeout", ""), "--timeout") * 1000);
    // Validate the command's own options before anything is loaded.
    if (args.command == "probe" || args.command == "info" || args.command == "play" ||
        args.command == "bench" || args.command == "vis") {
        // A bad option throws here, before HostInit and the load; ChunkFloats with 0 channels
        // checks only the range.
        ParseOpenOptions(args);
        ParseSeeks(args);
        ChunkFloats(args, 0);
    }
    gOut["host_version"] = HexWord8(options.hostVersion);
    // The last interface asked for is the one whose table is used.
    gOut["interface"] = interfaces.back();
    HostInit(options);

    std::string error;
    if (!SetUpTmp(args, &error)) {
        gOut["error"] = error;
        // Emit ends the process, so the run goes no further.
        Emit(1);
    }
    if (Has(args, "--config") && !HostConfigLoad(FullPath(Last(args, "--config", "")), &error)) {
        gOut["error"] = error;
        Emit(2);
    }
    // Started only after set-up, so the timeout covers loading and the command; its handle is not
    // kept.
    CreateThread(NULL, 0, WatchdogThread, NULL, 0, NULL);
    // Initialised before the DLL is loaded, since hooked boxes and the watcher both take this
    // lock.
    InitializeCriticalSection(&gBoxLock);
    bool hookBoxes = args.flags.count("--hook-boxes") > 0;
    gBoxesOk = args.flags.count("--boxes-ok") > 0;
    // about and settings always record boxes; the watcher runs unless hooks replace the boxes.
    gBoxesRecorded = hookBoxes || args.flags.count("--close-boxes") || args.command == "about" ||
                     args.command == "settings";
    if (gBoxesRecorded && !hookBoxes)
        StartBoxWatcher();

    // Without --dll, quenvo.dll beside the program is loaded.
    std::wstring dll = Has(args, "--dll") ? Wide(FullPath(Last(args, "--dll", ""))) : ExeFolder() + L"\\quenvo.dll";
    gOut["dll"] = Utf8(dll);
    Calling("LoadLibrary");
    HMODULE module = LoadLibraryW(dll.c_str());
    if (!module) {
        gOut["error"] = "cannot load " + Utf8(dll) + " (error " + std::to_string(GetLastError()) + ")";
        StopBoxWatcher();
        Emit(1);
    }
    // Hooks are applied after LoadLibrary returns, so a box shown while the DLL is loading is not
    // caught by them.
    if (hookBoxes)
        gOut["hooked_imports"] = HookBoxImports(module);
    GetInterfaceFn getInterface = (GetInterfaceFn)(void*)GetProcAddress(module, "XMPIN_GetInterface");
    if (!getInterface) {
        gOut["error"] = "no export XMPIN_GetInterface in " + Utf8(dll);
        StopBoxWatcher();
        Emit(1);
    }
    RequestInterfaces(getInterface, interfaces);
    // Lists the tables the plug-in asked for while answering the interface requests.
    gOut["provider_calls"] = HostProviderCallsJson();

    // load works even with no table; the other commands need one, and without it only the general
    // keys are reported.
    if (args.command == "load") {
        CommandLoad(args);
    } else if (gTable) {
        if (args.command == "probe")
            CommandProbe(args);
        else if (args.command == "info")
            CommandInfo(args);
        else if (args.command == "play")
            CommandPlay(args);
        else if (args.command == "bench")
            CommandBench(args);
        else if (args.command == "vis")
            CommandVis(args);
        else if (args.command == "about")
            CommandShowBox(kSlotShowAbout, "ShowAbout");
        else if (args.command == "settings")
            CommandShowBox(kSlotShowSettings, "ShowSettings");
    }
    if (args.flags.count("--unload")) {
        // The plug-in's threads may outlive an unload; a short wait lets a crash show up here.
        Calling("FreeLibrary");
        wchar_t modulePath[MAX_PATH * 4] = {0};
        GetModuleFileNameW(module, modulePath, MAX_PATH * 4);
        // The module path is read first so the mapping can still be looked up once the handle is
        // freed.
        gOut["unloaded"] = FreeLibrary(module) != 0;
        // GetModuleHandleW with the full path tells whether the DLL is still mapped.
        gOut["mapped_after_unload"] = GetModuleHandleW(modulePath) != NULL;
        // 300 ms by default.
        Sleep((DWORD)ParseNumber(Last(args, "--linger-ms", "300"), "--linger-ms"));
        gOut["mapped_after_linger"] = GetModuleHandleW(modulePath) != NULL;
    }
    Calling("finishing");
    StopBoxWatcher();
    // Buffer rate and input length are reported only for the commands that play.
    if (args.command == "play" || args.command == "vis") {
        gOut["buffer_rate"] = HostBufferRateJson();
        gOut.update(HostInputJson());
    }
    gOut["config_calls"] = HostConfigCallsJson();
    gOut["config"] = HostConfigDumpJson();
    // The store is written back only when a Set call changed it and a file was loaded.
    if (!HostConfigSaveIfChanged(&error))
        gOut["config_error"] = error;
    gOut["host_memory"] = HostMemoryJson();
    gOut["host_calls"] = HostMiscCountsJson();
    gOut["unexpected_host_calls"] = HostUnexpectedCallsJson();
    if (args.command == "vis") {
        // Read from the log here because the video thread writes its counters there.
        Json log = ReadLogLines();
        CountDropped(log);
        ReadTimingTotals(log);
    }
    // Emit ends the process with code 0, so the return is not reached.
    Emit(0);
    return 0;
}

int main()
{
    // Stored before Calling, so the first label also sets gCurrentCall.
    gMainThreadId = GetCurrentThreadId();
    Calling("start-up");
    int argc = 0;
    // Wide arguments keep any characters the command line holds; ParseArgs converts them to UTF-8.
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // Installed before anything that could crash, so any crash from here on produces a report.
    SetUnhandledExceptionFilter(CrashFilter);
    // Keep Windows from showing its own error boxes for a crash or a missing drive.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // UsageError ends with exit code 2; any other standard exception, such as one from the JSON
    // library, with 5.
    try {
        return Run(argc, argv);
    } catch (const UsageError& e) {
        gOut["error"] = "usage: " + e.text;
        Emit(2);
    } catch (const std::exception& e) {
        gOut["error"] = std::string("hostsim: ") + e.what();
        Emit(5);
    }
    return 5;
}
