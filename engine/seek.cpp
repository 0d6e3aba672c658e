#include "engine/seek.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "engine/clock.h"
#include "engine/decode.h"
#include "engine/log.h"
#include "engine/media_session.h"
#include "engine/session.h"
#include "video/video_state.h"

static const double kNoHostTime = -999.0;
static const double kSeekGranularity = 0.001;
// Reads made after a seek to find the first audio packet, where the demultiplexer landed; past
// them (a stretch of video alone) the landing is taken as reached. Every packet read is routed
// as the decode callback routes it, so none of this reading is lost.
static const int kLandingReads = 256;
// A landing after the target by less than this, or by less than the packet it lands on, is the
// container's granularity (Matroska keeps milliseconds), not a missed target.
static const double kLandingSlack = 0.001;
// When the audio at the place landed on begins after the target (a container that stores its
// audio well ahead of the video it lands by), the seek is made again this much earlier than the
// difference once more.
static const double kEarlierMargin = 1.0;

static double HostTime(void) {
    return gHostStatus ? gHostStatus->GetPlaybackTime() : kNoHostTime;
}

// Tries the three strategies in turn; true when one of them moved the demultiplexer. t counts
// from the start of the medium, FFmpeg's timestamps from the medium's start time.
static bool SeekDemuxer(MediaSession* session, double t) {
    AVFormatContext* format = session->format;
    double target = t + session->startTime;
    if (av_seek_frame(format, -1, (int64_t)(target * 1000000), AVSEEK_FLAG_BACKWARD) >= 0)
        return true;
    AVRational base = format->streams[session->audioStream]->time_base;
    int64_t ts =
        base.num > 0 && base.den > 0 ? (int64_t)(target / ((double)base.num / base.den)) : 0;
    int r = av_seek_frame(format, session->audioStream, ts, AVSEEK_FLAG_BACKWARD);
    LogLine("seek: timebase retry -> %d (t=%.2f ts=%lld)", r, t, (long long)ts);
    if (r >= 0)
        return true;
    r = avformat_seek_file(format, session->audioStream, INT64_MIN, ts, INT64_MAX, 0);
    LogLine("seek: seek_file retry -> %d (t=%.2f)", r, t);
    return r >= 0;
}

// Moves the demultiplexer to the very start of the audio: on the audio stream's own index, since
// a Matroska file's cues may name only its video, whose first keyframe can come after the first
// audio (and the demultiplexer drops the audio before the keyframe it lands on); else to the
// first byte of the medium's data.
static bool SeekDemuxerToStart(MediaSession* session) {
    AVFormatContext* format = session->format;
    AVStream* audio = format->streams[session->audioStream];
    // The first packet's time: the stream's start time may count priming that the decoder trims
    // (MP3's), and would land on the packet after it.
    const AVIndexEntry* entry = avformat_index_get_entry(audio, 0);
    int64_t first = entry ? entry->timestamp
                          : audio->start_time != AV_NOPTS_VALUE ? audio->start_time : 0;
    int r = av_seek_frame(format, session->audioStream, first, AVSEEK_FLAG_BACKWARD);
    if (r >= 0)
        return true;
    r = av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE);
    LogLine("seek: from the first byte -> %d", r);
    return r >= 0;
}

// The demultiplexer goes to from, or to the very start when from is at or before it.
static bool SeekDemuxerFrom(MediaSession* session, double from) {
    return from <= 0 ? SeekDemuxerToStart(session) : SeekDemuxer(session, from);
}

// Gives the session a fresh audio decoder, as the open made it: a flushed one keeps some state of
// the old place (AC-3's overlap adds the old place's last block to the first one decoded), while a
// fresh one decodes the landing as straight play decodes it, trimming its own priming again. The
// flushed one stays when a fresh one can't be had, and for a codec that needs no pre-roll (a
// lossless one): each frame decodes on its own, so a flush leaves nothing of the old place, while
// the decoder keeps what it learned of the stream (TAK's takes the stream's parameters only from
// the frames that carry them, seconds apart, and refuses every frame before the first of them).
static void RenewAudioDecoder(MediaSession* session) {
    const AVStream* stream = session->format->streams[session->audioStream];
    if (SeekPreroll(session) == 0) {
        avcodec_flush_buffers(session->audioDecoder);
        return;
    }
    AVCodecContext* fresh;
    if (OpenDecoderContext(stream->codecpar, session->audioDecoder->codec, &fresh) !=
        kDecoderOpened) {
        avcodec_flush_buffers(session->audioDecoder);
        return;
    }
    fresh->pkt_timebase = stream->time_base;
    avcodec_free_context(&session->audioDecoder);
    session->audioDecoder = fresh;
}

// Drops everything decoded or buffered for the old place and leaves the skip to t behind;
// presentation restarts for a session with video.
static void ResetForNewPlace(MediaSession* session, double t) {
    EndSkip(session);
    RenewAudioDecoder(session);
    if (session->resampler)  // gone only after a frame the resampler could not be made for
        swr_init(session->resampler);  // drops what the resampler still buffers
    session->samplesRead = 0;
    session->samplesFilled = 0;
    session->inputEnded = 0;
    session->outputDone = 0;
    session->drainSent = 0;
    session->fedTime = NAN;
    session->damageSince = NAN;
    session->untimedDamage = 0;
    for (int i = 0; i < kStashSize; i++)
        if (session->stash[i])
            av_packet_free(&session->stash[i]);
    session->stashCount = 0;

    if (session->videoStream >= 0) {
        VideoReset();
        EnterCriticalSection(&gVideo.lock);
        gVideo.resyncPending = 1;
        LeaveCriticalSection(&gVideo.lock);
    }
    // The demultiplexer lands at or before the target (for a file with video at the keyframe
    // before it); the decode callback drops the audio before the target, so the host's time is
    // where the audio really starts.
    session->skipping = 1;
    session->skipTarget = t;
    session->zeroSettled = 1;
    session->lastAudioEnd = NAN;
    session->nextFrameTime = NAN;
    session->fedSinceSeek = 0;
    session->untimedSkipped = 0;
    session->position = t;
}

enum Landing {
    kLandedInTime,  // the first audio packet begins at or before the target (or can't tell)
    kLandedLate,    // it begins after the target: the audio from the target on was passed by
    kLandedAtEnd,   // the input ended first: nothing of the audio lies at or after the landing
};

// Reads from where the demultiplexer landed up to the first audio packet and routes every packet
// as the decode callback would. *at receives the audio packet's time for kLandedLate.
static Landing ReadLanding(MediaSession* session, double t, double* at) {
    AVPacket* packet = session->packet;
    for (int reads = 0; reads < kLandingReads; reads++) {
        int r = av_read_frame(session->format, packet);
        if (r == AVERROR(EAGAIN))
            continue;
        if (r < 0) {
            EndOfInput(session);
            return kLandedAtEnd;
        }
        if (packet->stream_index != session->audioStream) {
            RouteReadPacket(session);
            continue;
        }
        double start = AudioPacketTime(session, packet);
        double length = AudioPacketLength(session, packet);
        RouteReadPacket(session);
        if (isnan(start) || start <= t + fmax(length, kLandingSlack))
            return kLandedInTime;
        *at = start;
        return kLandedLate;
    }
    return kLandedInTime;
}

enum Move {
    kMoved,      // the audio from the target on lies ahead (or the input ends first)
    kNotMoved,   // no strategy moved the demultiplexer; nothing was reset
    kMissed,     // the demultiplexer moved, but not where the audio from the target on lies
};

// Moves the session to t (the host's ms), landing far enough before it for the decoder to be
// settled at t (SeekPreroll). A landing whose audio begins after t is tried once more, earlier by
// as much again; one that would go back to the start of the audio, or that is still late, goes
// to the very start, from where every target is reached by reading. *atEnd: the input ended
// before any audio.
static Move MoveTo(MediaSession* session, DWORD ms, double t, bool* atEnd) {
    *atEnd = false;
    double from = t - SeekPreroll(session);
    for (int attempt = 0; attempt < 3; attempt++) {
        bool fromStart = from <= 0 || attempt == 2;
        bool moved = fromStart ? SeekDemuxerToStart(session) : SeekDemuxer(session, from);
        if (!moved)
            return attempt == 0 ? kNotMoved : kMissed;
        if (attempt == 0)
            LogLine("seek: ok pos=%lu t=%.3f (gran=%.3f, xmp-now=%.3f)", (unsigned long)ms, t,
                    kSeekGranularity, HostTime());
        ResetForNewPlace(session, t);
        // The reading's time bound for the pictures (engine/decode.h) counts from here: the
        // seek's earlier landings and the fresh audio decoder took their time before it.
        session->callTick = GetTickCount();
        double at = 0;
        Landing landing = ReadLanding(session, t, &at);
        if (landing != kLandedLate) {
            *atEnd = landing == kLandedAtEnd;
            return kMoved;
        }
        LogLine("seek: the audio where it landed begins at %.3f, after %.3f", at, t);
        if (fromStart)
            return kMissed;
        from -= at - from + kEarlierMargin;
    }
    return kMissed;
}

// The audio has ended for the host: the next decode call returns nothing.
static void EndAudioAt(MediaSession* session, double t) {
    ResetForNewPlace(session, t);
    EndSkip(session);
    EndOfInput(session);
    session->outputDone = 1;
}

// The track ends at t, past the end of the audio. Releases the decode lock; returns t.
static double EndPastTheAudio(MediaSession* session, double t) {
    LogLine("seek: t=%.3f is past the end of the audio (%.3f s), the track ends", t,
            session->duration);
    EndAudioAt(session, t);
    LeaveCriticalSection(&gDecodeLock);
    ClockSet(t);
    return t;
}

double WINAPI Seek(DWORD ms) {
    EnterCriticalSection(&gDecodeLock);
    MediaSession* session = gCurrentSession;
    if (!session) {
        LeaveCriticalSection(&gDecodeLock);
        return -1.0;
    }
    double t = ms * 0.001;
    LogLine("seek: begin pos=%lu t=%.3f", (unsigned long)ms, t);
    ArmReadWatch(session);
    if (!session->seekable) {
        LeaveCriticalSection(&gDecodeLock);
        LogLine("seek: not seekable (pos=%lu t=%.3f)", (unsigned long)ms, t);
        return -1.0;
    }
    // Past the end of the audio there is nothing to play: the track ends at once instead of
    // reading the rest of a longer video stream for audio that never comes. A medium of the
    // audio alone lands at its end by itself, and game music, whose tracks may loop past the
    // length they give, decides for itself.
    bool pastTheEnd = session->duration > 0 && t >= session->duration;
    if (pastTheEnd && session->format->nb_streams > 1)
        return EndPastTheAudio(session, t);
    double before = session->position;
    bool atEnd = false;
    Move move = MoveTo(session, ms, t, &atEnd);
    if (move == kMoved) {
        if (atEnd)
            LogLine("seek: the input ends before any audio at t=%.3f", t);
        LeaveCriticalSection(&gDecodeLock);
        ClockSet(t);
        return t;
    }
    // A format that can't be sought past its end (AIFF) has lost its place all the same: the track
    // ends there. Game music plays on where it was: its tracks may loop past the length they
    // give, and a seek beyond what it can emulate in time gives up.
    if (move == kNotMoved && pastTheEnd && strcmp(session->format->iformat->name, "libgme") != 0)
        return EndPastTheAudio(session, t);
    if (move == kNotMoved) {
        // Nothing was reset: playback goes on as it was.
        LeaveCriticalSection(&gDecodeLock);
        LogLine("seek: FAILED all strategies (pos=%lu t=%.3f, xmp-now=%.3f)", (unsigned long)ms,
                t, HostTime());
        return -1.0;
    }
    // The demultiplexer moved, but not to the target: playback goes back to where the host's
    // audio was, as after a seek there (sample for sample where the medium can be sought back;
    // a medium that could not reach the target may not reach that place either).
    bool back = SeekDemuxerFrom(session, before - SeekPreroll(session));
    if (back)
        ResetForNewPlace(session, before);
    LeaveCriticalSection(&gDecodeLock);
    LogLine("seek: FAILED, the target was not reached (pos=%lu t=%.3f); %s %.3f",
            (unsigned long)ms, t, back ? "back at" : "could not go back to", before);
    return -1.0;
}
