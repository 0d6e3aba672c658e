/*
 * Provides shared test helpers. UseFreshTempFolder gives each test a new folder and points TMP and
 * TEMP at it. ReadLogBytes and ReadLogLines then read the log in whatever folder GetTempPathW
 * currently reports. Other helpers locate the plugin DLL, serve fake host tables through
 * FakeHostProvider, and give FakeSession an owned format context.
 */
#include "test_support.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "engine/strutil.h"

// Holds the original temp path and stays empty until the first call.
static std::string gTemp;

std::string UseFreshTempFolder(const char* tag) {
    char base[MAX_PATH];
    // Counts across every call, so repeated calls with the same tag still get distinct names.
    static unsigned serial;
    if (gTemp.empty()) {
        // Resolve the real temporary folder once, before TMP is moved.
        GetTempPathA(MAX_PATH, base);
        gTemp = base;
    }
    // Wine gives process ids out again soon, so a folder of an earlier run may have this name:
    // the next free one is taken, so that no file of an earlier run is found in it.
    char path[MAX_PATH * 2];
    do {
        snprintf(path, sizeof(path), "%squenvo-test-%lu-%s-%u\\", gTemp.c_str(),
                 (unsigned long)GetCurrentProcessId(), tag, ++serial);
    } while (!CreateDirectoryA(path, NULL) && GetLastError() == ERROR_ALREADY_EXISTS);
    SetEnvironmentVariableA("TMP", path);
    SetEnvironmentVariableA("TEMP", path);
    return path;
}

bool ReadFileBytes(const std::string& utf8Path, std::string* bytes) {
    wchar_t* wide = Utf8ToWide(utf8Path.c_str());
    FILE* f = wide ? _wfopen(wide, L"rb") : NULL;
    free(wide);
    if (!f)
        return false;
    char buf[65536];
    size_t n;
    // Appends to whatever bytes already holds, and returns true even if reading stops early.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        bytes->append(buf, n);
    fclose(f);
    return true;
}

std::string ReadLogBytes(void) {
    wchar_t dir[MAX_PATH];
    char utf8[MAX_PATH * 3];
    GetTempPathW(MAX_PATH, dir);
    WideCharToMultiByte(CP_UTF8, 0, dir, -1, utf8, sizeof(utf8), NULL, NULL);
    std::string bytes;
    // A missing log leaves the result empty.
    ReadFileBytes(std::string(utf8) + "quenvo-video.log", &bytes);
    return bytes;
}

std::vector<std::string> ReadLogLines(void) {
    std::vector<std::string> lines;
    std::string bytes = ReadLogBytes(), line;
    for (char c : bytes) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // A final line without a newline is kept, while a trailing newline adds no empty line.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

std::string PluginDllPath(void) {
    char exe[MAX_PATH];
    GetModuleFileNameA(NULL, exe, MAX_PATH);
    std::string path(exe);
    path.resize(path.find_last_of("\\/"));
    path.resize(path.find_last_of("\\/") + 1);
    return path + "quenvo.dll";
}

HostMiscFunctions gFakeMisc;
HostConfigFunctions gFakeConfig;
HostFileFunctions gFakeFile;
HostStatusFunctions gFakeStatus;
HostInputFunctions gFakeInput;
bool gFakeOfferConfig = true;
std::vector<DWORD> gFakeProviderCalls;
static void* gFakeTable3[4];

// Records each requested table in order; table 1 gives NULL when gFakeOfferConfig is false, and
// unlisted tables give NULL.
void* WINAPI FakeHostProvider(DWORD table) {
    gFakeProviderCalls.push_back(table);
    switch (table) {
    case 0: return &gFakeMisc;
    case 1: return gFakeOfferConfig ? &gFakeConfig : NULL;
    case 2: return &gFakeFile;
    case 3: return gFakeTable3;
    case 4: return &gFakeStatus;
    case 11: return &gFakeInput;
    }
    return NULL;
}

FakeSession::FakeSession() {
    session.format = avformat_alloc_context();
    // The single stream is stream 0 and is used as audio; -1 marks that there is no video stream.
    avformat_new_stream(session.format, NULL);
    session.audioStream = 0;
    session.videoStream = -1;
}

FakeSession::~FakeSession() {
    avformat_free_context(session.format);
    avcodec_free_context(&session.audioDecoder);
}
