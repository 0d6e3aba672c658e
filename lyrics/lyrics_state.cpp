#include "lyrics/lyrics_state.h"

CRITICAL_SECTION gLyricsLock;
CRITICAL_SECTION gFetchLock;
HANDLE lastFetchThread;
volatile LONG socketsStarted;
LyricsStateRecord LyricsState;

int ParseLrc(const char* lrcText) {
    return ParseLrcLines(lrcText, &LyricsState.lines);
}

void DiscoverLyrics(const char* path, MediaSession* session) {
    (void)path;
    (void)session;
}

// The panel itself comes with the lyrics subsystem; until then the area keeps its colour fill.
int DrawLyrics(HDC dc, int width, int height) {
    (void)dc;
    (void)width;
    (void)height;
    return 0;
}
