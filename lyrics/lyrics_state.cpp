/*
 * Holds the process-wide lyrics locks and state. NewLyricsGeneration takes gLyricsLock by itself,
 * while InstallLyrics and ParseLrc expect the caller to hold it.
 */
#include "lyrics/lyrics_state.h"

CRITICAL_SECTION gLyricsLock;
CRITICAL_SECTION gFetchLock;
HANDLE lastFetchThread;
volatile LONG socketsStarted;
LyricsStateRecord LyricsState;

int ParseLrc(const char* lrcText) {
    return ParseLrcLines(lrcText, &LyricsState.lines);
}

LONG NewLyricsGeneration(void) {
    EnterCriticalSection(&gLyricsLock);
    LONG generation = ++LyricsState.generation;
    FreeLyricLines(LyricsState.lines, LyricsState.lineCount);
    LyricsState.lines = NULL;
    LyricsState.lineCount = 0;
    LyricsState.state = 0;
    LeaveCriticalSection(&gLyricsLock);
    return generation;
}

int InstallLyrics(const char* lrcText) {
    // The lines are dropped before parsing, so ParseLrc starts from a LyricsState without lines,
    // as it requires.
    FreeLyricLines(LyricsState.lines, LyricsState.lineCount);
    LyricsState.lines = NULL;
    LyricsState.lineCount = 0;
    int count = ParseLrc(lrcText);
    LyricsState.lineCount = count;
    LyricsState.state = count > 0 ? 2 : 0;
    return count;
}
