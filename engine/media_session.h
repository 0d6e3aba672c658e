// The media session: everything held for one opened medium (host file, demultiplexer, audio
// decoder with its resampler to packed float, optional video decoder, playback state).
//
// OpenMedia builds a session on the calling host thread and takes no lock; until the caller
// hands it on (Open stores it as the current session under the decode lock, engine/session.h)
// nothing else sees it. From then on every field is guarded by the decode lock, except that the
// video fields (videoStream .. videoCodecName) are also written under the video lock by the late
// video attach, and video presentation borrows `format` and `videoDecoder` while it is attached
// (video/video_state.h). `readsInterrupted` is the one field set without the decode lock (by
// Close, as one word) and read by the session's interrupt callback and the host-file read on the
// thread that reads.
// CloseMedia frees a session nobody else uses any more.
#pragma once

#include "plugin/host_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

static const int kStashSize = 8;
static const int kHostIoBufferSize = 65536;

struct MediaSession {
    XMPFILE file;                  // the host's handle; never closed here; NULL when none
    AVFormatContext* format;       // the demultiplexer
    AVIOContext* io;               // custom I/O over file; NULL after a direct open
    AVCodecContext* audioDecoder;
    SwrContext* resampler;         // decoder format to packed float, same rate and layout
    AVFrame* audioFrame;
    AVPacket* packet;              // the one packet every read fills
    int audioStream;
    int videoStream;               // -1 while no video decoder is open
    AVCodecContext* videoDecoder;  // NULL while videoStream is -1
    double position;               // seconds of audio handed to the host
    double duration;               // seconds of audio that play, from startTime to the audio's
                                   // end (AudioEnd); 0 when unknown. The length the host is told
    double startTime;              // seconds of the first audio sample in the medium's timestamps
                                   // (MPEG-TS: ~1.4; an MKV with delayed audio: the delay); 0 when
                                   // unknown. The host counts from there, so this is added to its
                                   // times going into FFmpeg and taken off coming out. Moved to
                                   // where the first decoded frame begins (zeroSettled) where
                                   // the decoder trims priming that the stream's start leaves in
    unsigned bitRateKbps;          // 0 when the medium gives none
    int seekable;                  // the host file's kind allows it; for a direct open, its
                                   // input can seek (a server that serves ranges, a playlist's
                                   // segments) and the length is known (Open adds that: a live
                                   // stream has none and can't seek)
    int network;                   // the host file is a network file
    int inputEnded;                // reading stopped (end or error) until a seek
    int outputDone;                // no more audio will be converted
    float* samples;                // converted interleaved floats (heap, only grows)
    unsigned samplesCapacity;      // in floats
    unsigned samplesFilled;        // floats held
    unsigned samplesRead;          // floats already handed to the host
    int videoScanCountdown;        // decode calls left until the next late video scan
    unsigned knownStreams;         // the demultiplexer's stream count at the last look for video
    int openedDirect;              // FFmpeg opened the path itself
    const char* audioCodecName;    // FFmpeg's static text, not owned
    int videoWidth;
    int videoHeight;
    const char* videoCodecName;    // FFmpeg's static text, not owned
    AVPacket* stash[kStashSize];   // audio packets refused with try-again, oldest first
    int stashCount;
    int skipping;                  // a seek's skip is pending: until the first sample at or
                                   // after skipTarget is converted
    double skipTarget;             // seconds (host time) where the audio resumes after a seek;
                                   // 0 is a target too (the priming before the first sample)
    int zeroSettled;               // startTime was checked against the first decoded frame, or a
                                   // seek came first and the zero stays as the open found it
    double lastAudioEnd;           // end of the last timed audio packet since the seek; NAN: none
    double nextFrameTime;          // where the next decoded frame begins since the seek; NAN: none
    int fedSinceSeek;              // a packet went to the decoder since the seek
    double untimedSkipped;         // seconds of frames without a time dropped by the skip
    DWORD callTick;                // when the running decode or seek call began
    int64_t skipVideoBytes;        // bytes of pictures this skip has queued
    int skipVideoDropped;          // this skip's pictures before the target are dropped unread
    int drainSent;                 // the drain request went to the audio decoder
    int endKnown;                  // the medium ends: a host file that is not an endless stream,
                                   // or a known length. Damage then never ends the audio early
    unsigned damagedPackets;       // audio packets the decoder refused as damaged, in all
    double fedTime;                // host time of the last packet handed to the decoder; NAN: none
    double damageSince;            // fedTime at the first damage since the last decoded frame;
                                   // NAN while none
    int untimedDamage;             // damaged packets since the last frame whose time was unknown
    DWORD damageLogTick;           // when the last damaged-packet line was written
    // The stall bound of a direct open: the bytes its readers had read when last looked at, and
    // when that count last moved. Armed by each decode and seek call, so that a host that
    // paused is not taken for a stalled stream. Once a wait was given up, every later one is,
    // at once, until a byte comes (watchGaveUp).
    int64_t watchBytes;
    DWORD watchTick;
    int watchGaveUp;
    // The I/O contexts a direct open's demultiplexer opened through the format context's io_open
    // (its main one; HLS and DASH playlists and segments) and has not closed yet (heap), and the
    // bytes those it closed had read: the watch counts what comes through any of them. Touched
    // only by the thread inside FFmpeg for the session.
    AVIOContext** directIo;
    int directIoCount;
    int directIoOpened;            // every one opened, the main one included
    int directIoCapacity;
    int64_t directIoClosedBytes;
    volatile LONG readsInterrupted;  // Close wants a waiting read of this session to give up
    // The wait bound of reads through the host file (engine/host_io.h): whether a span without
    // bytes is running in this host call, since when, and whether its end was logged.
    int fileWaiting;
    DWORD fileWaitTick;
    int fileStallLogged;
    // What the resampler was last set up for. The output (rate and layout reported to the host)
    // is fixed at the open; a frame whose input differs gets a resampler made for it, since
    // converting it with the old one would read planes the frame does not have.
    AVChannelLayout outputLayout;
    int outputRate;
    int inputFormat;
    int inputRate;
    int inputChannels;
};

// path: UTF-8 path or URL (may be NULL); file: the host's handle (may be NULL). Returns a new
// session or NULL, having logged why; a failed open leaves nothing allocated.
MediaSession* OpenMedia(const char* path, XMPFILE file);

// Frees the session and all it owns; NULL does nothing.
void CloseMedia(MediaSession* session);

// A blocking read of a direct-opened session gives up after this long without data, so the host
// sees the end of the stream instead of a hang.
static const DWORD kDirectStallMs = 10000;

// Starts the stall bounds afresh, of a direct open and of the host file (engine/host_io.h); the
// decode and seek callbacks call it under the decode lock before they read.
void ArmReadWatch(MediaSession* session);

// Makes a waiting read of the session (through the host file or a direct open), or a game-music
// seek that emulates up to its target, give up at once. Close calls it before it waits for the
// decode lock, reading the current session without the lock: only Open and Close write that
// pointer and they never overlap. NULL does nothing.
void InterruptSessionReads(MediaSession* session);

// The short name of a codec: its descriptor's name, else the decoder's own.
const char* CodecShortName(enum AVCodecID id, const AVCodec* decoder);

// Allocates a decoder context for the stream's parameters and opens it with no options.
enum DecoderOpenResult { kDecoderOpened, kDecoderNoContext, kDecoderOpenFailed };
// On kDecoderOpened *context is the open decoder, else NULL and nothing is left allocated.
DecoderOpenResult OpenDecoderContext(const AVCodecParameters* parameters, const AVCodec* decoder,
                                     AVCodecContext** context);
// The same for a video stream, with the threads ChooseVideoThreads gives.
DecoderOpenResult OpenVideoDecoderContext(const AVStream* stream, const AVCodec* decoder,
                                          AVCodecContext** context);

// Sets the threads of a video decoder context for the stream before it is opened, the same way on
// every architecture: frame and slice threads (cores + 1, at most 16; fewer for small pictures,
// and no more frame threads than 256 MiB hold at two decoded pictures each), slice threads alone
// for a stream whose pictures are too sparse to wait for a frame thread each or too large for
// two frame threads; options may receive decoder options for the open.
void ChooseVideoThreads(AVCodecContext* context, const AVStream* stream, AVDictionary** options);
// True but in test programs run under qemu-user, where 32-bit Wine crashes or hangs inside FFmpeg's
// frame-threaded decoding (the same runs with slice threads pass, and natively both do): there
// ChooseVideoThreads gives slice threads alone.
extern bool gVideoFrameThreads;
