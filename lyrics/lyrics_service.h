// The lyrics service client: a fetch thread per track without local lyrics asks the configured
// service for candidates, downloads the best one's LRC text and installs it when its track is
// still the current one.
//
// Ownership: the thread owns its LyricsFetchRequest from the moment it starts and frees it last.
// Locks: the thread takes the lyrics lock only for the generation test and the install; it never
// takes the fetch lock.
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

// Thread routine; request is a LyricsFetchRequest. Returns 0.
DWORD WINAPI LyricsFetchThread(void* request);
