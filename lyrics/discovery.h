// Lyrics discovery, the lyrics half of Open for a track without video: it settles the track's
// artist and title (metadata, then for a local file its ID3v2 tag and its file name), starts a
// new lyrics generation, installs the lines of a sidecar ".lrc" file or of an LRC-like tag, and
// otherwise hands a LyricsFetchRequest to a new fetch thread so that Open never waits on the
// network.
//
// Runs on the host thread that calls Open, with no lock held at the call. It writes LyricsState
// only under gLyricsLock and, after starting its generation, only while that generation is still
// current; it builds the request, starts the thread and replaces lastFetchThread under
// gFetchLock, taking gLyricsLock inside it (the lock order of lyrics/lyrics_state.h). The request
// belongs to the fetch thread once it runs; discovery frees it when the thread can't start.
// Each fetch thread holds a reference on the plug-in's module until its end, so a host that
// unloads the plug-in meanwhile does not unmap the code the thread still runs in.
#pragma once

#include <windows.h>

struct MediaSession;

// path: the UTF-8 path or URL that Open received (may be NULL); session: the session just
// opened, without a video stream; only its metadata and its network flag are read.
void DiscoverLyrics(const char* path, MediaSession* session);

// The routine that fetch threads run: LyricsFetchThread, unless a test puts its own in place to
// watch the requests. Read under gFetchLock.
extern LPTHREAD_START_ROUTINE gFetchThreadStart;

// Takes the reference on the plug-in's module that a fetch thread holds until its end (true), as
// GetModuleHandleExW does; a test puts a failing one in place. Read under gFetchLock. Without the
// reference no fetch thread starts: the fetch is dropped with a log line.
extern BOOL (*gTakeModuleReference)(HMODULE* module);

// Installs the lines of LRC text (only read) found on the spot, from source ("sidecar" or
// "embedded"), while generation is still the current one, and logs their number. Returns that
// number (0 leaves the state at none), or -1 with nothing installed and nothing logged when the
// generation has moved on. Takes gLyricsLock.
int InstallDiscoveredLyrics(const char* text, const char* source, LONG generation);
