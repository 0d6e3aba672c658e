// The Seek host callback: moves the current session to a new time with up to three FFmpeg seek
// strategies, drops everything decoded or buffered for the old place, restarts video presentation
// for a session with video and leaves a skip target for the decode callback, which then drops the
// audio before the target (engine/decode.h).
//
// A seek succeeds only where the audio from the target on can be played: it reads from where the
// demultiplexer landed up to the first audio packet (routing every packet as the decode callback
// does) and, when that packet begins after the target, seeks once more that much earlier; when
// it still lands late, playback is put back where the host's audio was and the seek fails. A
// target at or past the end of the audio of a medium with other streams ends the track at once.
// A medium without a length that FFmpeg opened itself (a live stream) is not seekable.
//
// Holds the decode lock from reading the session until the resets and the reading of the landing
// are done; takes the video lock inside it (VideoReset, resyncPending, the queue), never the
// reverse; sets the clock after releasing it.
#pragma once

#include "plugin/host_api.h"

// The target in seconds (ms × 0.001) on success, also for a target past the end of the audio
// (the next decode call returns nothing); -1.0 without a session, for a medium that can't be
// sought, when every strategy fails, or when the target could not be reached.
double WINAPI Seek(DWORD ms);
