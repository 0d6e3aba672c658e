/*
 * Builds the host function tables that a plug-in obtains through HostProvideTable and backs each
 * named slot with a simulated service: zeroed heap blocks, a 64 KiB message text, an in-memory
 * settings store saved as a text file, files whose bytes can be released piece by piece like a
 * network stream, a playback clock, and a record of the last length and seekable flag. Every
 * service also counts or logs its calls under a lock, and the Json functions read those records
 * back for reports. HostInit must run before anything else, because it creates every global lock,
 * starts the clock's tick mark and fills the tables.
 */
#include "host_tables.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Records

static CRITICAL_SECTION gRecordLock;
// -- guarded by gRecordLock
static std::vector<DWORD> gProviderCalls;
// Each entry is "table.slot" from a stub that stood in for a slot the interface does not name.
static std::vector<std::string> gUnexpectedCalls;
// -1 until SetLengthAndSeekable reports a length.
static double gLastLength = -1.0;
static int gLastSeekable = -1;       // -1: SetLengthAndSeekable never called
// Counts every SetLengthAndSeekable call; only the last length and flag are kept.
static unsigned gLengthCalls;
static long long gBufferRate = -1;   // -1: SetBufferRate never called
static std::vector<std::pair<std::string, std::string>> gMessageLines;
// Turns false once AddMessageLine gets a position other than the one the previous call returned,
// or one outside gMessage.
static bool gMessageChainOk = true;
static bool gMessageOverflow;
// Set by MessageBegin to the start of gMessage, then to each AddMessageLine result.
static char* gMessageExpected;       // where the next AddMessageLine should write
static unsigned gStopQueries, gPlayingQueries, gTimeQueries;

// Copied once by HostInit; read afterwards without a lock.
static HostOptions gOptions;

// NULL becomes the empty string, so records and settings keys never hold a null pointer.
static std::string SafeText(const char* text)
{
    return text ? std::string(text) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Host memory

static CRITICAL_SECTION gMemoryLock;
// -- guarded by gMemoryLock
static std::map<void*, size_t> gBlocks;
// gForeignBlocks counts resizes and frees of blocks that are not in gBlocks.
static unsigned gAllocCalls, gResizeCalls, gFreedByHost, gForeignBlocks;

// A request for 0 bytes still takes 1 byte, so each success yields a distinct block; gBlocks
// records the size asked for (0), not the 1. A failed HeapAlloc returns NULL but still counts as a
// call.
static void* WINAPI AllocHostMemory(DWORD size)
{
    void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size ? size : 1);
    EnterCriticalSection(&gMemoryLock);
    gAllocCalls++;
    if (block)
        gBlocks[block] = size;
    LeaveCriticalSection(&gMemoryLock);
    return block;
}

// NULL goes to AllocHostMemory and counts as an alloc, not a resize. An unknown block is counted
// as foreign, left untouched, and answered with NULL.
static void* WINAPI ResizeHostMemory(void* block, DWORD size)
{
    if (!block)
        return AllocHostMemory(size);
    void* moved = NULL;
    EnterCriticalSection(&gMemoryLock);
    gResizeCalls++;
    auto it = gBlocks.find(block);
    if (it == gBlocks.end()) {
        gForeignBlocks++;
    } else {
        // Growing zeroes the new tail; on failure NULL is returned and the old block stays
        // registered under its old address.
        moved = HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, block, size ? size : 1);
        if (moved) {
            // The block may move, so the old key is dropped and the new address is keyed with the
            // new size.
            gBlocks.erase(it);
            gBlocks[moved] = size;
        }
    }
    LeaveCriticalSection(&gMemoryLock);
    return moved;
}

// NULL counts as ours and frees nothing. A block not in gBlocks is counted as foreign and not
// freed, and the call returns false.
bool HostFreeMemory(void* block)
{
    if (!block)
        return true;
    bool ours = false;
    EnterCriticalSection(&gMemoryLock);
    auto it = gBlocks.find(block);
    if (it != gBlocks.end()) {
        gBlocks.erase(it);
        gFreedByHost++;
        ours = true;
    } else {
        gForeignBlocks++;
    }
    LeaveCriticalSection(&gMemoryLock);
    // The block is already out of gBlocks, so it can be freed outside the lock without another
    // call finding it.
    if (ours)
        HeapFree(GetProcessHeap(), 0, block);
    return ours;
}

// *size is written only when the block is registered.
bool HostBlockSize(const void* block, size_t* size)
{
    bool ours = false;
    EnterCriticalSection(&gMemoryLock);
    auto it = gBlocks.find(const_cast<void*>(block));
    if (it != gBlocks.end()) {
        *size = it->second;
        ours = true;
    }
    LeaveCriticalSection(&gMemoryLock);
    return ours;
}

// live_blocks counts blocks handed out and not yet freed by HostFreeMemory or replaced by a
// resize.
Json HostMemoryJson()
{
    Json j;
    EnterCriticalSection(&gMemoryLock);
    j["allocs"] = gAllocCalls;
    j["resizes"] = gResizeCalls;
    j["freed_by_host"] = gFreedByHost;
    j["live_blocks"] = gBlocks.size();
    j["foreign_blocks"] = gForeignBlocks;
    LeaveCriticalSection(&gMemoryLock);
    return j;
}

// ---------------------------------------------------------------------------------------------
// Table 0: misc

static volatile LONG gStopRequested;
// The deadline is written first, then this flag with a full barrier, so a reader that sees the
// flag also sees the deadline.
static volatile LONG gStopDeadlineSet;
static ULONGLONG gStopDeadline;      // GetTickCount64 value; written before gStopDeadlineSet

void HostRequestStop()
{
    InterlockedExchange(&gStopRequested, 1);
}

// Calling it again moves the deadline. Example: ms 500 at tick 10000 gives a deadline of 10500,
// and IsStopRequested answers TRUE from tick 10500 on.
void HostStopAfter(DWORD ms)
{
    gStopDeadline = GetTickCount64() + ms;
    InterlockedExchange(&gStopDeadlineSet, 1);
}

static DWORD WINAPI QueryHostVersion(void)
{
    return gOptions.hostVersion;
}

// Every query is counted. An explicit HostRequestStop wins over the deadline and cannot be
// cleared.
static BOOL WINAPI IsStopRequested(void)
{
    EnterCriticalSection(&gRecordLock);
    gStopQueries++;
    LeaveCriticalSection(&gRecordLock);
    if (gStopRequested)
        return TRUE;
    return gStopDeadlineSet && GetTickCount64() >= gStopDeadline;
}

// The last byte is kept for the terminator, so at most 65535 text bytes fit.
enum { kMessageBytes = 65536 };
static char gMessage[kMessageBytes];

// Clears the text and its records and points the expected position at the start. Call it before
// the plug-in gets the returned buffer, or the chain check compares against a stale position.
char* MessageBegin()
{
    EnterCriticalSection(&gRecordLock);
    memset(gMessage, 0, sizeof gMessage);
    gMessageLines.clear();
    gMessageChainOk = true;
    gMessageOverflow = false;
    gMessageExpected = gMessage;
    LeaveCriticalSection(&gRecordLock);
    return gMessage;
}

// Writes "name\tvalue\n" at pos and returns the position after it; the text stays terminated.
static char* WINAPI AddMessageLine(char* pos, const char* name, const char* value)
{
    EnterCriticalSection(&gRecordLock);
    gMessageLines.emplace_back(SafeText(name), SafeText(value));
    if (pos != gMessageExpected)
        gMessageChainOk = false;
    // end is the terminator byte; text may fill everything before it.
    char* end = gMessage + kMessageBytes - 1;
    char* result = pos;
    // A pos equal to end is accepted, but with room 0 it only rewrites the terminator.
    if (pos >= gMessage && pos <= end) {
        std::string line = SafeText(name) + "\t" + SafeText(value) + "\n";
        // Example: pos at end - 3 gives room 3, so a 10-byte line is cut to its first 3 bytes and
        // the terminator lands on end; the cut line loses its newline.
        size_t room = (size_t)(end - pos);
        if (line.size() > room) {
            gMessageOverflow = true;
            line.resize(room);
        }
        memcpy(pos, line.data(), line.size());
        pos[line.size()] = 0;
        result = pos + line.size();
    } else {
        // A position outside the host's text cannot be written; hand it back unchanged.
        gMessageChainOk = false;
    }
    // After an out-of-range pos this stays pos itself, so the next call is checked against it.
    gMessageExpected = result;
    LeaveCriticalSection(&gRecordLock);
    return result;
}

// Lists every recorded name/value pair, including those that were cut or written outside the text.
Json HostMessageJson()
{
    Json list = Json::array();
    EnterCriticalSection(&gRecordLock);
    for (auto& line : gMessageLines)
        list.push_back(Json::array({line.first, line.second}));
    LeaveCriticalSection(&gRecordLock);
    return list;
}

Json HostMessageReportJson()
{
    Json j;
    EnterCriticalSection(&gRecordLock);
    // strnlen keeps the read within the buffer.
    j["message_text"] = std::string(gMessage, strnlen(gMessage, kMessageBytes));
    j["message_chain_ok"] = gMessageChainOk;
    j["message_overflow"] = gMessageOverflow;
    LeaveCriticalSection(&gRecordLock);
    return j;
}

// ---------------------------------------------------------------------------------------------
// Table 1: settings store

static CRITICAL_SECTION gConfigLock;
// -- guarded by gConfigLock
static std::map<std::string, std::map<std::string, std::string>> gConfig;
// Set by HostConfigLoad; while it is empty, HostConfigSaveIfChanged writes nothing.
static std::string gConfigPath;      // empty: memory only
static bool gConfigChanged;
// One object per Get/Set call, in call order, with the section, key and outcome.
static Json gConfigCalls = Json::array();

// Backslash escapes keep every value on one line of the file.
static std::string EscapeValue(const std::string& value)
{
    std::string out;
    // Example: a value holding a line break becomes backslash plus n, and a backslash is doubled,
    // so UnescapeValue can tell a literal backslash from an escape.
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

// Reverses EscapeValue. An unknown escape keeps only the character after the backslash (backslash
// plus x gives x), and a lone trailing backslash is kept as it is.
static std::string UnescapeValue(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

// The first call measures, and n counts the terminator; n of 0 (invalid UTF-8) gives an empty
// string.
static std::wstring Wide(const std::string& utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, NULL, 0);
    std::wstring out(n > 0 ? n : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &out[0], n);
    // Trims the terminator that n included.
    out.resize(wcslen(out.c_str()));
    return out;
}

// The path is recorded and the store cleared before the file is opened, so a later save goes to
// this path even when the file is missing or unreadable. Lines are key=value under the latest
// [section]; keys before any section go under the empty name. The first malformed line stops the
// parse and sets *error; entries read before it stay. gConfigChanged is left as it was.
bool HostConfigLoad(const std::string& path, std::string* error)
{
    EnterCriticalSection(&gConfigLock);
    gConfigPath = path;
    gConfig.clear();
    LeaveCriticalSection(&gConfigLock);
    FILE* f = _wfopen(Wide(path).c_str(), L"rb");
    if (!f)
        return true;   // a missing file is an empty store that will be created on save
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    fclose(f);

    EnterCriticalSection(&gConfigLock);
    std::string section;
    size_t start = 0;
    int lineNumber = 0;
    bool ok = true;
    while (start < text.size() && ok) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        lineNumber++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            // The name runs to the last ']' and anything after it is ignored, so "[a]b]x" names
            // section "a]b".
            size_t close = line.rfind(']');
            if (close == std::string::npos || close == 0) {
                ok = false;
                *error = "config line " + std::to_string(lineNumber) + ": unclosed section";
                break;
            }
            section = line.substr(1, close - 1);
            continue;
        }
        // Splits at the first '=', so values may hold '='; key and value are not trimmed.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            ok = false;
            *error = "config line " + std::to_string(lineNumber) + ": no '='";
            break;
        }
        // A repeated key overwrites the earlier value.
        gConfig[section][line.substr(0, eq)] = UnescapeValue(line.substr(eq + 1));
    }
    LeaveCriticalSection(&gConfigLock);
    return ok;
}

// Writes only when a path is set and a Set call changed something. Sections and keys come out in
// map order, unescaped; only values are escaped. The changed flag is cleared whether or not the
// write succeeded.
bool HostConfigSaveIfChanged(std::string* error)
{
    EnterCriticalSection(&gConfigLock);
    bool ok = true;
    if (!gConfigPath.empty() && gConfigChanged) {
        std::string text = "# hostsim settings store\n";
        for (auto& section : gConfig) {
            text += "[" + section.first + "]\n";
            for (auto& kv : section.second)
                text += kv.first + "=" + EscapeValue(kv.second) + "\n";
        }
        FILE* f = _wfopen(Wide(gConfigPath).c_str(), L"wb");
        if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) {
            ok = false;
            *error = "cannot write config file " + gConfigPath;
        }
        if (f)
            fclose(f);
        gConfigChanged = false;
    }
    LeaveCriticalSection(&gConfigLock);
    return ok;
}

// The caller holds gConfigLock.
static bool ConfigFind(const char* section, const char* key, std::string* value)
{
    auto s = gConfig.find(SafeText(section));
    if (s == gConfig.end())
        return false;
    auto k = s->second.find(SafeText(key));
    if (k == s->second.end())
        return false;
    *value = k->second;
    return true;
}

static Json ConfigCall(const char* op, const char* section, const char* key)
{
    Json call;
    call["op"] = op;
    call["section"] = SafeText(section);
    call["key"] = SafeText(key);
    return call;
}

// A value longer than the buffer is cut to size - 1 bytes and still counts as found.
static BOOL WINAPI GetConfigString(const char* section, const char* key, char* buffer, DWORD size)
{
    EnterCriticalSection(&gConfigLock);
    std::string value;
    // A NULL buffer or size 0 reports not found even when the key exists.
    BOOL found = ConfigFind(section, key, &value) && buffer && size > 0;
    if (found) {
        // Example: size 4 and value "hello" give n = 3, so the buffer holds "hel" plus the
        // terminator.
        size_t n = value.size() < size - 1 ? value.size() : size - 1;
        memcpy(buffer, value.data(), n);
        buffer[n] = 0;
    }
    Json call = ConfigCall("GetConfigString", section, key);
    call["size"] = size;
    call["found"] = found != 0;
    if (found)
        call["value"] = value;
    gConfigCalls.push_back(call);
    LeaveCriticalSection(&gConfigLock);
    return found;
}

// Found only when the stored text is a whole signed 32-bit decimal number.
static BOOL WINAPI GetConfigInt(const char* section, const char* key, int* value)
{
    EnterCriticalSection(&gConfigLock);
    std::string text;
    BOOL found = FALSE;
    long long number = 0;
    // An empty stored text is not found.
    if (ConfigFind(section, key, &text) && value && !text.empty()) {
        char* end = NULL;
        number = strtoll(text.c_str(), &end, 10);
        // The whole text must parse, so "12abc" is not found. strtoll skips leading whitespace, so
        // " 12" is found. "3000000000" lies outside 32 bits and is not found.
        if (end && *end == 0 && number >= INT32_MIN && number <= INT32_MAX) {
            *value = (int)number;
            found = TRUE;
        }
    }
    Json call = ConfigCall("GetConfigInt", section, key);
    call["found"] = found != 0;
    if (found)
        call["value"] = number;
    gConfigCalls.push_back(call);
    LeaveCriticalSection(&gConfigLock);
    return found;
}

static BOOL WINAPI SetConfigString(const char* section, const char* key, const char* text)
{
    EnterCriticalSection(&gConfigLock);
    gConfig[SafeText(section)][SafeText(key)] = SafeText(text);
    gConfigChanged = true;
    Json call = ConfigCall("SetConfigString", section, key);
    call["value"] = SafeText(text);
    gConfigCalls.push_back(call);
    LeaveCriticalSection(&gConfigLock);
    return TRUE;
}

// The value comes by pointer. NULL is logged as null, leaves the store unchanged and returns
// FALSE. A stored int is decimal text, so GetConfigString reads it back too.
static BOOL WINAPI SetConfigInt(const char* section, const char* key, const int* value)
{
    EnterCriticalSection(&gConfigLock);
    Json call = ConfigCall("SetConfigInt", section, key);
    if (value) {
        gConfig[SafeText(section)][SafeText(key)] = std::to_string(*value);
        gConfigChanged = true;
        call["value"] = *value;
    } else {
        call["value"] = nullptr;
    }
    gConfigCalls.push_back(call);
    LeaveCriticalSection(&gConfigLock);
    return value != NULL;
}

Json HostConfigCallsJson()
{
    EnterCriticalSection(&gConfigLock);
    Json j = gConfigCalls;
    LeaveCriticalSection(&gConfigLock);
    return j;
}

// Flattens the store to section -> key -> value; an empty store gives {}.
Json HostConfigDumpJson()
{
    Json j = Json::object();
    EnterCriticalSection(&gConfigLock);
    for (auto& section : gConfig)
        for (auto& kv : section.second)
            j[section.first][kv.first] = kv.second;
    LeaveCriticalSection(&gConfigLock);
    return j;
}

// ---------------------------------------------------------------------------------------------
// Table 2: files

struct HostFile {
    CRITICAL_SECTION lock;
    // -- every field below is guarded by lock
    HANDLE handle;
    // Compared with kKindNet and kKindNoSeek; any other kind is read like a local file.
    DWORD kind;
    uint64_t size;
    // The simulated position. Seeks move only this, and ReadHostFile sets the OS file pointer from
    // it before each read.
    uint64_t pos;
    NetShape net;
    ULONGLONG openedTick;      // the net feeder counts pieces from here
    uint64_t reads, bytesRead, emptyReads;
    uint64_t seeks, failedSeeks, tells, sizeQueries, kindQueries;
    uint64_t dataReadyCalls, dataNotReady, moreToComeCalls;
    // The largest pos reached by a read.
    uint64_t highestPos;
};

// -- guarded by gRecordLock
static unsigned gNullFileCalls;

static HostFile* FileOf(XMPFILE file)
{
    if (!file) {
        EnterCriticalSection(&gRecordLock);
        gNullFileCalls++;
        LeaveCriticalSection(&gRecordLock);
    }
    return (HostFile*)file;
}

// Bytes a network-like file has made available by now: one piece at once, then one per period,
// never beyond the stall point.
static uint64_t NetReleased(const HostFile* f)
{
    // Anything but a network-like file has all its bytes available from the start.
    if (f->kind != kKindNet)
        return f->size;
    ULONGLONG elapsed = GetTickCount64() - f->openedTick;
    // One piece at open, then one per pieceMs. pieceMs 0 counts each elapsed millisecond as a
    // piece. Example: pieceMs 100, pieceBytes 4096 and 250 ms elapsed give 3 pieces, 12288 bytes.
    uint64_t pieces = 1 + (f->net.pieceMs ? elapsed / f->net.pieceMs : elapsed);
    uint64_t released = pieces * (uint64_t)f->net.pieceBytes;
    // pieceBytes 0 releases the whole file and avoids dividing by zero. A product that wrapped
    // fails the division check and is also clamped to the size.
    if (f->net.pieceBytes == 0 || released / f->net.pieceBytes != pieces || released > f->size)
        released = f->size;
    // Example: size 1000 and stallAt 600 hold the released count at 600 forever.
    if (released > f->net.stallAt)
        released = f->net.stallAt;
    return released;
}

// Whether a network-like file will release more: until all of it was, unless it stalled.
static bool NetMoreToCome(const HostFile* f)
{
    // A stalled file keeps answering true even though nothing more will be released.
    return NetReleased(f) < f->size || (f->kind == kKindNet && f->net.stallAt < f->size);
}

XMPFILE HostFileOpen(const std::string& path, DWORD kind, const NetShape& net, std::string* error)
{
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        *error = "cannot open " + path + " (error " + std::to_string(GetLastError()) + ")";
        return NULL;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
        CloseHandle(h);
        *error = "cannot get the size of " + path;
        return NULL;
    }
    // Value-initialised, so pos, highestPos and every counter start at 0.
    HostFile* f = new HostFile();
    InitializeCriticalSection(&f->lock);
    f->handle = h;
    f->kind = kind;
    f->size = (uint64_t)size.QuadPart;
    f->net = net;
    f->openedTick = GetTickCount64();
    return f;
}

// Takes no lock; no plug-in call may still be using the file.
void HostFileClose(XMPFILE file)
{
    HostFile* f = (HostFile*)file;
    if (!f)
        return;
    CloseHandle(f->handle);
    DeleteCriticalSection(&f->lock);
    delete f;
}

// NULL answers 0, the kind of a plain local file.
static DWORD WINAPI GetFileKind(XMPFILE file)
{
    HostFile* f = (HostFile*)file;
    if (!f)
        return 0;
    EnterCriticalSection(&f->lock);
    f->kindQueries++;
    DWORD kind = f->kind;
    LeaveCriticalSection(&f->lock);
    return kind;
}

static uint64_t WINAPI GetFileSize64(XMPFILE file)
{
    HostFile* f = FileOf(file);
    if (!f)
        return 0;
    EnterCriticalSection(&f->lock);
    f->sizeQueries++;
    uint64_t size = f->size;
    LeaveCriticalSection(&f->lock);
    return size;
}

// Reads only bytes released so far, so the count can fall short. Example: 12288 bytes released,
// pos 12000 and count 4096 give want 288. A failed positioning or read returns 0 and leaves pos
// unchanged. Every 0 result counts as an empty read.
static DWORD WINAPI ReadHostFile(XMPFILE file, void* buffer, DWORD count)
{
    HostFile* f = FileOf(file);
    if (!f || !buffer)
        return 0;
    EnterCriticalSection(&f->lock);
    f->reads++;
    uint64_t limit = NetReleased(f);
    uint64_t want = f->pos < limit ? limit - f->pos : 0;
    if (want > count)
        want = count;
    DWORD got = 0;
    if (want > 0) {
        LARGE_INTEGER to;
        to.QuadPart = (LONGLONG)f->pos;
        if (SetFilePointerEx(f->handle, to, NULL, FILE_BEGIN) &&
            ReadFile(f->handle, buffer, (DWORD)want, &got, NULL)) {
            f->pos += got;
        } else {
            got = 0;
        }
    }
    f->bytesRead += got;
    if (got == 0)
        f->emptyReads++;
    if (f->pos > f->highestPos)
        f->highestPos = f->pos;
    LeaveCriticalSection(&f->lock);
    return got;
}

// Target equal to the size is allowed (end of file). A no-seek file only accepts its current
// position. Released bytes are not checked, so a network-like file can seek past them, and reads
// there return 0.
static BOOL SeekTo(HostFile* f, uint64_t target)
{
    EnterCriticalSection(&f->lock);
    f->seeks++;
    BOOL ok = target <= f->size && (f->kind != kKindNoSeek || target == f->pos);
    if (ok)
        f->pos = target;
    else
        f->failedSeeks++;
    LeaveCriticalSection(&f->lock);
    return ok;
}

// The DWORD position limits this slot to the first 4 GiB.
static BOOL WINAPI SeekHostFile32(XMPFILE file, DWORD pos)
{
    HostFile* f = FileOf(file);
    return f ? SeekTo(f, pos) : FALSE;
}

static BOOL WINAPI SeekHostFile64(XMPFILE file, uint64_t pos)
{
    HostFile* f = FileOf(file);
    return f ? SeekTo(f, pos) : FALSE;
}

static uint64_t WINAPI TellHostFile(XMPFILE file)
{
    HostFile* f = FileOf(file);
    if (!f)
        return 0;
    EnterCriticalSection(&f->lock);
    f->tells++;
    uint64_t pos = f->pos;
    LeaveCriticalSection(&f->lock);
    return pos;
}

// Recorded even for a NULL file: the rate is the host's business, not the file's.
static void WINAPI SetBufferRate(XMPFILE file, DWORD bytesPerSecond)
{
    (void)file;
    EnterCriticalSection(&gRecordLock);
    gBufferRate = bytesPerSecond;
    LeaveCriticalSection(&gRecordLock);
}

// More will come while the feeder has not released the whole file.
static BOOL WINAPI IsMoreToCome(XMPFILE file)
{
    HostFile* f = FileOf(file);
    if (!f)
        return FALSE;
    EnterCriticalSection(&f->lock);
    f->moreToComeCalls++;
    BOOL more = NetMoreToCome(f);
    LeaveCriticalSection(&f->lock);
    return more;
}

// Ready when released bytes lie beyond pos, or when the feeder is done, so the end of a finished
// file is never reported as waiting. At a stall point with pos equal to released it is not ready,
// and each such answer is counted.
static BOOL WINAPI IsDataReady(XMPFILE file)
{
    HostFile* f = FileOf(file);
    if (!f)
        return FALSE;
    EnterCriticalSection(&f->lock);
    f->dataReadyCalls++;
    uint64_t released = NetReleased(f);
    BOOL ready = f->pos < released || !NetMoreToCome(f);
    if (!ready)
        f->dataNotReady++;
    LeaveCriticalSection(&f->lock);
    return ready;
}

// NULL gives Json null.
Json HostFileJson(XMPFILE file)
{
    HostFile* f = (HostFile*)file;
    if (!f)
        return nullptr;
    Json j;
    EnterCriticalSection(&f->lock);
    j["kind"] = f->kind;
    j["size"] = f->size;
    j["pos"] = f->pos;
    j["highest_pos"] = f->highestPos;
    j["reads"] = f->reads;
    j["bytes_read"] = f->bytesRead;
    j["empty_reads"] = f->emptyReads;
    j["seeks"] = f->seeks;
    j["failed_seeks"] = f->failedSeeks;
    j["tells"] = f->tells;
    j["size_queries"] = f->sizeQueries;
    j["kind_queries"] = f->kindQueries;
    j["data_ready_calls"] = f->dataReadyCalls;
    j["data_not_ready"] = f->dataNotReady;
    j["more_to_come_calls"] = f->moreToComeCalls;
    LeaveCriticalSection(&f->lock);
    return j;
}

Json HostBufferRateJson()
{
    EnterCriticalSection(&gRecordLock);
    Json j = gBufferRate < 0 ? Json(nullptr) : Json(gBufferRate);
    LeaveCriticalSection(&gRecordLock);
    return j;
}

// ---------------------------------------------------------------------------------------------
// Table 4: status, and the clock behind it

static CRITICAL_SECTION gClockLock;
// -- guarded by gClockLock
static ClockMode gClockMode = kClockDelivered;
// Seconds subtracted from delivered time in delivered mode.
static double gClockLag;
static DWORD gClockRate, gClockChannels;
// Seconds set by the latest ClockReset.
static double gClockBase;
static uint64_t gClockFloats;        // floats handed over since the base was set
// Raised by each ClockReset; deliveries tagged with an older generation are dropped.
static unsigned gClockGeneration;
static double gClockPlayed;          // wall mode: seconds played so far
static LARGE_INTEGER gClockLastTick; // wall mode: when gClockPlayed was last advanced
static bool gClockPlaying, gClockPaused;
// Set by HostInit before any clock call divides by it.
static LARGE_INTEGER gQpcFrequency;

void ClockConfigure(ClockMode mode, double lagSeconds)
{
    EnterCriticalSection(&gClockLock);
    gClockMode = mode;
    gClockLag = lagSeconds;
    LeaveCriticalSection(&gClockLock);
}

// Rate or channels of 0 keep the delivered time at the base.
void ClockSetFormat(DWORD rate, DWORD channels)
{
    EnterCriticalSection(&gClockLock);
    gClockRate = rate;
    gClockChannels = channels;
    LeaveCriticalSection(&gClockLock);
}

// The caller holds gClockLock. Example: 44100 Hz stereo and 441000 floats give base + 5 s.
static double DeliveredLocked()
{
    double perSecond = (double)gClockRate * gClockChannels;
    return gClockBase + (perSecond > 0 ? gClockFloats / perSecond : 0.0);
}

// Wall mode: the played time moves on with the wall clock while playing, but never past the audio
// handed over (a starved host plays nothing).
static void AdvanceLocked()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (gClockMode == kClockWall && gClockPlaying && !gClockPaused) {
        double dt = (double)(now.QuadPart - gClockLastTick.QuadPart) / gQpcFrequency.QuadPart;
        double limit = DeliveredLocked();
        gClockPlayed += dt;
        if (gClockPlayed > limit)
            gClockPlayed = limit;
    }
    // The mark moves on every call in every mode, so time spent stopped, paused or in delivered
    // mode is never added later.
    gClockLastTick = now;
}

// Advancing first moves the tick mark to now, so earlier wall time does not count toward the new
// base. The returned generation tags the deliveries that follow.
unsigned ClockReset(double base)
{
    EnterCriticalSection(&gClockLock);
    AdvanceLocked();
    gClockBase = base;
    gClockFloats = 0;
    gClockPlayed = base;
    unsigned gen = ++gClockGeneration;
    LeaveCriticalSection(&gClockLock);
    return gen;
}

unsigned ClockGeneration()
{
    EnterCriticalSection(&gClockLock);
    unsigned gen = gClockGeneration;
    LeaveCriticalSection(&gClockLock);
    return gen;
}

// Advancing before adding clamps the time that passed before these floats to the old delivered
// limit. Floats from an older generation, such as those decoded before a reset, are ignored.
void ClockAddDelivered(uint64_t floats, unsigned gen)
{
    EnterCriticalSection(&gClockLock);
    AdvanceLocked();
    if (gen == gClockGeneration)
        gClockFloats += floats;
    LeaveCriticalSection(&gClockLock);
}

void ClockSetPlaying(bool playing)
{
    EnterCriticalSection(&gClockLock);
    AdvanceLocked();
    gClockPlaying = playing;
    LeaveCriticalSection(&gClockLock);
}

void ClockSetPaused(bool paused)
{
    EnterCriticalSection(&gClockLock);
    AdvanceLocked();
    gClockPaused = paused;
    LeaveCriticalSection(&gClockLock);
}

double ClockDeliveredTime()
{
    EnterCriticalSection(&gClockLock);
    double t = DeliveredLocked();
    LeaveCriticalSection(&gClockLock);
    return t;
}

// Example: delivered 5.0 s with lag 0.2 reports 4.8. Right after a reset, delivered equals the
// base, so the result is clamped to the base.
double ClockReportedTime()
{
    EnterCriticalSection(&gClockLock);
    AdvanceLocked();
    double t;
    if (gClockMode == kClockWall) {
        t = gClockPlayed;
    } else {
        // The lag models audio still in the output buffer; it never reaches back past the base.
        t = DeliveredLocked() - gClockLag;
        if (t < gClockBase)
            t = gClockBase;
    }
    LeaveCriticalSection(&gClockLock);
    return t;
}

static BOOL WINAPI IsPlaying(void)
{
    EnterCriticalSection(&gRecordLock);
    gPlayingQueries++;
    LeaveCriticalSection(&gRecordLock);
    EnterCriticalSection(&gClockLock);
    // Paused counts as not playing.
    BOOL playing = gClockPlaying && !gClockPaused;
    LeaveCriticalSection(&gClockLock);
    return playing;
}

static double WINAPI GetPlaybackTime(void)
{
    EnterCriticalSection(&gRecordLock);
    gTimeQueries++;
    LeaveCriticalSection(&gRecordLock);
    return ClockReportedTime();
}

Json HostMiscCountsJson()
{
    Json j;
    EnterCriticalSection(&gRecordLock);
    j["is_stop_requested"] = gStopQueries;
    j["is_playing"] = gPlayingQueries;
    j["get_playback_time"] = gTimeQueries;
    j["null_file_calls"] = gNullFileCalls;
    LeaveCriticalSection(&gRecordLock);
    return j;
}

// ---------------------------------------------------------------------------------------------
// Table 11: input

static void WINAPI SetLengthAndSeekable(float length, BOOL seekable)
{
    // The float length is widened to double; the seekable flag is stored as 1 or 0.
    EnterCriticalSection(&gRecordLock);
    gLastLength = length;
    gLastSeekable = seekable ? 1 : 0;
    gLengthCalls++;
    LeaveCriticalSection(&gRecordLock);
}

Json HostInputJson()
{
    Json j;
    EnterCriticalSection(&gRecordLock);
    j["length"] = gLastLength;
    j["seekable"] = gLastSeekable < 0 ? Json(nullptr) : Json(gLastSeekable);
    j["length_calls"] = gLengthCalls;
    LeaveCriticalSection(&gRecordLock);
    return j;
}

// ---------------------------------------------------------------------------------------------
// The tables and the provider

typedef void* Slot;

// Static, so every slot starts NULL. On 32-bit builds unnamed slots stay NULL.
static Slot gMiscTable[kHostTableSlots];
static Slot gConfigTable[kHostTableSlots];
static Slot gFileTable[kHostTableSlots];
// Table 3 names no slot: all stubs on 64-bit builds, all NULL otherwise.
static Slot gEmptyTable[kHostTableSlots];
static Slot gStatusTable[kHostTableSlots];
static Slot gInputTable[kHostTableSlots];

// Only the 64-bit stubs call it.
[[maybe_unused]] static void RecordUnexpected(int table, int slot)
{
    EnterCriticalSection(&gRecordLock);
    gUnexpectedCalls.push_back(std::to_string(table) + "." + std::to_string(slot));
    LeaveCriticalSection(&gRecordLock);
}

#ifdef _WIN64
// On x64 the caller cleans up the arguments, so one stub with no parameters can stand in a slot of
// any signature: it records the call and answers 0. On i686 the callee cleans up, so a stub with
// the wrong argument count would corrupt the caller's stack; there the slots stay NULL.
template <int Table, int SlotNumber>
static DWORD_PTR WINAPI UnexpectedHostCall(void)
{
    RecordUnexpected(Table, SlotNumber);
    return 0;
}

// One instantiation per (table, slot), so each stub records its own numbers. It fills all
// kHostTableSlots slots; HostInit then overwrites the named ones.
template <int Table, size_t... Slots>
static void FillStubs(Slot* table, std::index_sequence<Slots...>)
{
    Slot stubs[] = {(Slot)&UnexpectedHostCall<Table, (int)Slots>...};
    for (size_t i = 0; i < sizeof...(Slots); i++)
        table[i] = stubs[i];
}
#define FILL_STUBS(table, number) FillStubs<number>(table, std::make_index_sequence<kHostTableSlots>())
#else
// Leaves the zeroed static table as it is.
#define FILL_STUBS(table, number) ((void)(table))
#endif

// Stubs go in before the named functions so that the named ones win. On 64-bit, the 64-bit seek
// slot of an older host ends up NULL rather than a stub.
void HostInit(const HostOptions& options)
{
    gOptions = options;
    InitializeCriticalSection(&gRecordLock);
    InitializeCriticalSection(&gMemoryLock);
    InitializeCriticalSection(&gConfigLock);
    InitializeCriticalSection(&gClockLock);
    // Gives AdvanceLocked its divisor and first tick mark.
    QueryPerformanceFrequency(&gQpcFrequency);
    QueryPerformanceCounter(&gClockLastTick);

    FILL_STUBS(gMiscTable, 0);
    FILL_STUBS(gConfigTable, 1);
    FILL_STUBS(gFileTable, 2);
    FILL_STUBS(gEmptyTable, 3);
    FILL_STUBS(gStatusTable, 4);
    FILL_STUBS(gInputTable, 11);

    gMiscTable[kMiscQueryHostVersion] = (Slot)&QueryHostVersion;
    gMiscTable[kMiscAllocHostMemory] = (Slot)&AllocHostMemory;
    gMiscTable[kMiscResizeHostMemory] = (Slot)&ResizeHostMemory;
    gMiscTable[kMiscIsStopRequested] = (Slot)&IsStopRequested;
    gMiscTable[kMiscAddMessageLine] = (Slot)&AddMessageLine;

    gConfigTable[kConfigGetString] = (Slot)&GetConfigString;
    gConfigTable[kConfigGetInt] = (Slot)&GetConfigInt;
    gConfigTable[kConfigSetString] = (Slot)&SetConfigString;
    gConfigTable[kConfigSetInt] = (Slot)&SetConfigInt;

    gFileTable[kFileGetKind] = (Slot)&GetFileKind;
    gFileTable[kFileGetSize64] = (Slot)&GetFileSize64;
    gFileTable[kFileRead] = (Slot)&ReadHostFile;
    gFileTable[kFileSeek32] = (Slot)&SeekHostFile32;
    gFileTable[kFileTell] = (Slot)&TellHostFile;
    gFileTable[kFileSetBufferRate] = (Slot)&SetBufferRate;
    gFileTable[kFileIsMoreToCome] = (Slot)&IsMoreToCome;
    gFileTable[kFileIsDataReady] = (Slot)&IsDataReady;
    // An older host has no 64-bit seek; a plug-in that calls it anyway finds the slot empty.
    gFileTable[kFileSeek64] = options.hostVersion >= kHostVersion64BitSeek ? (Slot)&SeekHostFile64 : NULL;

    gStatusTable[kStatusIsPlaying] = (Slot)&IsPlaying;
    gStatusTable[kStatusGetPlaybackTime] = (Slot)&GetPlaybackTime;

    gInputTable[kInputSetLengthAndSeekable] = (Slot)&SetLengthAndSeekable;
}

// Every request is logged, unknown numbers too. noConfigTable and noStatusTable make tables 1 and
// 4 answer NULL; numbers with no table also get NULL.
void* WINAPI HostProvideTable(DWORD tableNumber)
{
    EnterCriticalSection(&gRecordLock);
    gProviderCalls.push_back(tableNumber);
    LeaveCriticalSection(&gRecordLock);
    switch (tableNumber) {
    case 0: return gMiscTable;
    case 1: return gOptions.noConfigTable ? NULL : gConfigTable;
    case 2: return gFileTable;
    case 3: return gEmptyTable;
    case 4: return gOptions.noStatusTable ? NULL : gStatusTable;
    case 11: return gInputTable;
    default: return NULL;
    }
}

Json HostProviderCallsJson()
{
    EnterCriticalSection(&gRecordLock);
    Json j = gProviderCalls;
    LeaveCriticalSection(&gRecordLock);
    return j;
}

Json HostUnexpectedCallsJson()
{
    EnterCriticalSection(&gRecordLock);
    Json j = gUnexpectedCalls;
    LeaveCriticalSection(&gRecordLock);
    return j;
}
