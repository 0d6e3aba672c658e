// The lyrics service client: a fetch thread per track without local lyrics asks the configured
// service for candidates, downloads the best one's LRC text and installs it when its track is
// still the current one, saving it next to a local track when the settings ask for that.
//
// Ownership: the thread owns its LyricsFetchRequest from the moment it starts and frees it last.
// Locks: the thread holds the lyrics lock only from its generation test through the install of
// the parsed lines; the sidecar save and its log lines come after, and HttpGet before, outside
// every lock. It never takes the fetch lock. The byte-level scan of the answers is in
// lyrics/service_parse.h.
#pragma once

#include <windows.h>

// What the open path hands to a fetch thread: one zero-filled heap block, freed with free().
struct LyricsFetchRequest {
    char serviceUrl[256];  // the ServiceURL setting
    char artist[512];      // UTF-8
    char title[512];       // UTF-8
    char trackPath[1024];  // UTF-8, cut at 1023 bytes; all zero when no path was given
    int useService;        // the UseService setting
    int saveSidecar;       // 1 when fetched lyrics may be saved next to a local track
    LONG generation;       // LyricsState's generation when the request was made
};

// Thread routine; request is a LyricsFetchRequest, freed here. Returns 0. Nothing waits for it.
DWORD WINAPI LyricsFetchThread(void* request);

// The service's form of a UTF-8 text: its first 64 UTF-16 code units, each as four lowercase
// hexadecimal digits, low byte first ("abc" gives "610062006300"). A new text that the caller
// frees with free() (empty for an empty or unconvertible text), or NULL when memory runs out.
char* HexEncodeUtf16(const char* text);
