// Process-wide lyrics state that the plug-in's entry point sets up and tears down.
//
// Lock order: the fetch lock may be held when the lyrics lock is taken, never the reverse; no
// other lock is taken while the lyrics lock is held.
#pragma once

#include <windows.h>

extern CRITICAL_SECTION gLyricsLock;  // guards the lyric lines; made at DLL attach, deleted at detach
extern CRITICAL_SECTION gFetchLock;   // serialises the start of fetch threads; same lifetime
extern HANDLE lastFetchThread;        // latest fetch thread, closed at unload; under gFetchLock
extern volatile LONG socketsStarted;  // the HTTP client started the socket library

// One timed lyric line.
struct LyricLine {
    double time;  // seconds from the start of the track
    char* text;   // UTF-8, heap, owned by the array that holds the line
};

// The lyric lines of the current track.
struct LyricsStateRecord {
    // -- every field is guarded by gLyricsLock and written under it only
    LyricLine* lines;   // heap array, or NULL
    int lineCount;
    int state;          // 0 none, 1 fetching, 2 ready
    LONG generation;    // moved on by every close and open; a fetch installs only while it matches
};

extern LyricsStateRecord LyricsState;

// Frees an array of lines and their texts; NULL does nothing.
void FreeLyricLines(LyricLine* lines, int count);

struct MediaSession;

// The lyrics half of Open for a session without video; nothing yet, the lyrics subsystem comes
// later. Runs on the host thread that called Open, with no lock held.
void DiscoverLyrics(const char* path, MediaSession* session);

// Draws the lyrics panel into the visualisation area; returns whether it drew.
int DrawLyrics(HDC dc, int width, int height);
