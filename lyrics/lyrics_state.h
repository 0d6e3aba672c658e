// Process-wide lyrics state that the plug-in's entry point sets up and tears down. The line type,
// LooksLikeLrc and FreeLyricLines come from lyrics/lrc.h, included here.
//
// Lock order: the fetch lock may be held when the lyrics lock is taken, never the reverse; no
// other lock is taken while the lyrics lock is held.
#pragma once

#include <windows.h>

#include "lyrics/lrc.h"

extern CRITICAL_SECTION gLyricsLock;  // guards the lyric lines; made at DLL attach, deleted at detach
extern CRITICAL_SECTION gFetchLock;   // serialises the start of fetch threads; same lifetime
extern HANDLE lastFetchThread;        // latest fetch thread, closed at unload; under gFetchLock
extern volatile LONG socketsStarted;  // the HTTP client started the socket library

// The lyric lines of the current track.
struct LyricsStateRecord {
    // -- every field is guarded by gLyricsLock and written under it only
    LyricLine* lines;   // heap array sorted by time, or NULL exactly when lineCount is 0
    int lineCount;
    int state;          // 0 none, 1 fetching, 2 ready (only with lineCount above 0)
    LONG generation;    // moved on by every close and open; a fetch installs only while it matches
};

extern LyricsStateRecord LyricsState;

// Parses LRC text (only read, still the caller's) and installs the sorted lines as
// LyricsState.lines, NULL when there is none; returns their number. The caller holds gLyricsLock,
// has left LyricsState without lines, and sets lineCount and state from the result itself.
int ParseLrc(const char* lrcText);

// Raises the generation and drops the lines (state none), as every close and every start of
// lyrics discovery does; takes gLyricsLock itself. Returns the new generation.
LONG NewLyricsGeneration(void);

// Replaces the lines by those of an LRC text and sets lineCount and state (ready when there is a
// line, else none); returns the number of lines. The caller holds gLyricsLock and has checked
// that its generation is still current.
int InstallLyrics(const char* lrcText);
