// The playback clock: the position in seconds that the decode and seek callbacks set from the
// host's time and that the video thread and the lyrics panel read. Between two settings it runs
// on with the system tick count. Its storage (`PlaybackClock`) lives in `VideoState` and the
// video lock guards it; both functions take that lock for a few reads only.
#pragma once

#include <windows.h>

// Seconds set last plus the ticks elapsed since, counted across the tick count's wrap.
double ClockNow(void);

// Ignored unless -1e6 < seconds < 1e7 (NaN included).
void ClockSet(double seconds);

// The tick source, replaceable so tests can cross the 32-bit wrap; GetTickCount by default.
typedef DWORD(WINAPI* TickSource)(void);
extern TickSource gTickSource;
