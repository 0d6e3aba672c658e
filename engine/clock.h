// The playback clock: the position in seconds that the decode and seek callbacks set from the
// host's time and that the video thread and the lyrics panel read. Between two settings it runs
// on with the system tick count while the host plays, and stands still while it does not (the
// painting callback, which asks the host, says which). Its storage (`PlaybackClock`) lives in
// `VideoState` and the video lock guards it; these functions take that lock for a few reads only.
#pragma once

#include <windows.h>

// Seconds set last plus the ticks elapsed since while running, counted across the tick count's
// wrap.
double ClockNow(void);

// Ignored unless -1e6 < seconds < 1e7 (NaN included). A standing clock stays standing at the new
// value.
void ClockSet(double seconds);

// Whether the host plays. Stopping keeps the time reached; running on starts from it.
void ClockSetRunning(bool running);

// The tick source, replaceable so tests can cross the 32-bit wrap: by default milliseconds of the
// performance counter, which wrap as GetTickCount's do but move every millisecond.
typedef DWORD(WINAPI* TickSource)(void);
extern TickSource gTickSource;

// Milliseconds between two readings of QueryPerformanceCounter (for the timing figures).
double CounterMilliseconds(const LARGE_INTEGER* from, const LARGE_INTEGER* to);
