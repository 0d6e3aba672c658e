// The Seek host callback: moves the current session to a new time with up to three FFmpeg seek
// strategies, drops everything decoded or buffered for the old place, restarts video presentation
// for a session with video and leaves a skip target for the decode callback, which then drops the
// audio before the target (engine/decode.h).
//
// Holds the decode lock from reading the session until the resets are done; takes the video lock
// inside it (VideoReset, resyncPending), never the reverse; sets the clock after releasing it.
#pragma once

#include "plugin/host_api.h"

// The target in seconds (ms × 0.001) on success; -1.0 without a session, for a medium that can't
// be sought, or when every strategy fails.
double WINAPI Seek(DWORD ms);
