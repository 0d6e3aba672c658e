#include "lyrics/lyrics_state.h"

CRITICAL_SECTION gLyricsLock;
CRITICAL_SECTION gFetchLock;
HANDLE lastFetchThread;
volatile LONG socketsStarted;
LyricsStateRecord LyricsState;

int ParseLrc(const char* lrcText) {
    return ParseLrcLines(lrcText, &LyricsState.lines);
}
