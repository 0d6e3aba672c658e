// The decode callback, on the host's decoding thread: fills the host's buffer with interleaved
// float samples of the current session, routes video packets into the video queue, works off the
// skip a seek left, attaches a video stream that begins after the open and keeps the playback
// clock in step with the host.
//
// Audio packets reach the decoder in the order they were read: a packet the decoder refuses with
// try-again waits in the stash, and so does every later one until the stash is empty; the drain
// request at the end of input follows the last stashed packet. A packet refused with an error is
// dropped and counted in the log; a medium that ends (MediaSession's endKnown) is decoded to its
// end however long the damage, as ffmpeg decodes it, and an endless stream's audio is given up
// once nothing has decoded for 10 s of its time. After a seek the audio before the target is
// dropped within the call that reaches it (packets ending well before it undecoded, then the
// samples of the frame that holds it), however far back the demultiplexer landed. That call only
// reads: the video packets on the way are queued without waiting for the video thread (the
// queue's byte cap, video/video_state.h, drops up to a keyframe what does not fit; a keyframe at
// or before the target starts the video afresh there), and once it has read for 100 ms and kept
// 2 MiB of them it stops taking them (the video then resumes at the first keyframe after the
// target), so it takes about as long as reading the audio from the landing to the target does.
//
// A video stream that appears after the open is attached as soon as the demultiplexer's stream
// count grows (looked at on every call and before every packet is routed), and by a scan every
// 200 calls for one whose kind became known only later.
//
// Holds the decode lock for its whole run; takes the video lock inside it (late attach, ClockSet,
// the video end flag, VideoQueuePush, VideoAttach), never the reverse. Reads VideoState's `active`
// and `count` without the video lock as single words. Its own state, the tick of the last status
// line, is touched only here under the decode lock.
#pragma once

#include "plugin/host_api.h"

struct MediaSession;
struct AVPacket;

// Floats written, 0 to floatCount; fewer means the audio ended or a resent packet was refused.
DWORD WINAPI FillSamples(float* output, DWORD floatCount);

// For tests alone, NULL otherwise: the late video attach calls it with the decode lock held, once
// the new stream's decoder is open and before presentation is pointed at it, so a test can run
// other callbacks inside that window.
extern void (*gLateAttachHook)(MediaSession* session);

// Puts the session's read packet at the tail of the stash of audio packets waiting for the
// decoder (freed when 8 are already stashed). The caller holds the decode lock.
void StashAudioPacket(MediaSession* session);

// The helpers Seek reads the landing with; the caller holds the decode lock.
//
// Routes the packet just read into the session's packet as the decode callback does: a video
// packet to the queue, an audio packet to the decoder (or the stash, or dropped while a skip
// leaves it well before the target), any other released; a stream that appeared since the last
// look is attached first when it is video.
void RouteReadPacket(MediaSession* session);
// The reading has ended (end of file or an error): the decoders drain what they hold.
void EndOfInput(MediaSession* session);
// The skip after a seek is over (or dropped): the video stream is read again if the skip had
// stopped taking its pictures.
void EndSkip(MediaSession* session);
// Host time at which an audio packet begins by its presentation or decoding time; NAN for none.
double AudioPacketTime(const MediaSession* session, const AVPacket* packet);
// Seconds an audio packet lasts by its duration; 0 when it gives none.
double AudioPacketLength(const MediaSession* session, const AVPacket* packet);
// Seconds before a seek's target that the audio decoder must start for its first sample at the
// target to be the one straight play gives (its pre-roll, bit reservoir, overlap); 0 for a
// lossless codec.
double SeekPreroll(const MediaSession* session);
