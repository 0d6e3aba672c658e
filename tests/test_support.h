// Helpers shared by the test programs.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "engine/media_session.h"
#include "plugin/host_api.h"
#include "dib_area.h"

#include <string>
#include <vector>

// A fresh empty folder under the system temporary folder; TMP and TEMP point at it so the
// plug-in's log lands there. Returns the folder with a trailing backslash.
std::string UseFreshTempFolder(const char* tag);

// The lines of the plug-in's log in the current temporary folder (empty when there is none).
std::vector<std::string> ReadLogLines(void);

// The whole log file as bytes.
std::string ReadLogBytes(void);

// The whole file as bytes (path in UTF-8); false when it can't be opened.
bool ReadFileBytes(const std::string& utf8Path, std::string* bytes);

// The quenvo.dll of the build tree that holds the running test program (tests/..).
std::string PluginDllPath(void);

// The host's side of the plug-in's entry, for tests that call XMPIN_GetInterface: the host's
// function tables, which the test fills, and the provider that hands them out and records every
// request. Table 1 (settings) is handed out only while gFakeOfferConfig is set.
extern HostMiscFunctions gFakeMisc;
extern HostConfigFunctions gFakeConfig;
extern HostFileFunctions gFakeFile;
extern HostStatusFunctions gFakeStatus;
extern HostInputFunctions gFakeInput;
extern bool gFakeOfferConfig;
extern std::vector<DWORD> gFakeProviderCalls;
void* WINAPI FakeHostProvider(DWORD table);

// A MediaSession around an empty format context with one stream, the audio stream (no video), for
// tests that set metadata by hand. Frees the context, and the audio decoder when a test set one.
struct FakeSession {
    MediaSession session = {};
    FakeSession();
    ~FakeSession();
    FakeSession(const FakeSession&) = delete;
    FakeSession& operator=(const FakeSession&) = delete;
    AVDictionary** StreamTags() { return &session.format->streams[0]->metadata; }
    AVDictionary** FormatTags() { return &session.format->metadata; }
    void FormatTag(const char* key, const char* value) { av_dict_set(FormatTags(), key, value, 0); }
    void StreamTag(const char* key, const char* value) { av_dict_set(StreamTags(), key, value, 0); }
};
