// The Seek host callback: moves the current session to a new time with up to three FFmpeg seek
// strategies, drops everything decoded or buffered for the old place, restarts video presentation
// for a session with video and leaves a skip target for the decode callback, which then drops the
// audio before the target (engine/decode.h).
//
// The demultiplexer is sent far enough before the target for the audio decoder to be settled
// there (its pre-roll, bit reservoir or overlap), and the decode callback drops what precedes the
// target, so that the first sample after a seek is the one straight play gives at the target; a
// target of 0 drops the priming before the first sample as straight play does.
//
// A seek succeeds only where the audio from the target on can be played: it reads from where the
// demultiplexer landed up to the first audio packet (routing every packet as the decode callback
// does) and, when that packet begins after the target, seeks once more that much earlier, and
// then from the very start of the audio (on the audio stream's own index, else the first byte),
// from where every target within the medium is reached by reading: a Matroska file's seek by its
// video's keyframes can't reach the audio before the first of them. When even that lands late,
// playback is put back where the host's audio was and the seek fails. A target at or past the end
// of the audio of a medium with other streams ends the track at once, and so does one past the
// end of a medium that can't be sought there (but game music, whose tracks may loop past their
// length). A medium without a length that FFmpeg opened itself (a live stream) is not seekable.
//
// Holds the decode lock from reading the session until the resets and the reading of the landing
// are done; takes the video lock inside it (VideoReset, resyncPending, the queue), never the
// reverse; sets the clock after releasing it.
#pragma once

#include "plugin/host_api.h"

// The target in seconds (ms × 0.001) on success, also for a target past the end of the audio
// (the next decode call returns nothing); -1.0 without a session, for a medium that can't be
// sought, when every strategy fails within the medium, or when the target could not be reached.
double WINAPI Seek(DWORD ms);
