// The Open and Close host callbacks: they begin and end the playback of one file by storing and
// taking out the current session (engine/session.h) under the decode lock. The host never lets
// them overlap each other, but decode calls, seeks and paints on other host threads may overlap
// Close. Close takes the decode lock, and inside it the video lock (VideoQueueClear), then on its
// own the lyrics lock; it frees the session only after the decode lock is released. When Close
// returns, video presentation is off whatever ran beside it; it never waits for the video
// thread's decoder calls (the video decoder is left to that thread to free).
#pragma once

#include "plugin/host_api.h"

// 0: failed; 1: opened, reading through the host file; 2: opened without the host file.
DWORD WINAPI Open(const char* path, XMPFILE file);
void WINAPI Close(void);
