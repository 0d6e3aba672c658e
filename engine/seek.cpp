#include "engine/seek.h"

#include <math.h>
#include <stdint.h>

#include "engine/clock.h"
#include "engine/log.h"
#include "engine/media_session.h"
#include "engine/session.h"
#include "video/video_state.h"

static const double kNoHostTime = -999.0;
static const double kSeekGranularity = 0.001;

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
    if (!SeekDemuxer(session, t)) {
        LeaveCriticalSection(&gDecodeLock);
        LogLine("seek: FAILED all strategies (pos=%lu t=%.3f, xmp-now=%.3f)", (unsigned long)ms,
                t, HostTime());
        return -1.0;
    }
    LogLine("seek: ok pos=%lu t=%.3f (gran=%.3f, xmp-now=%.3f)", (unsigned long)ms, t,
            kSeekGranularity, HostTime());

    avcodec_flush_buffers(session->audioDecoder);
    if (session->resampler)  // gone only after a frame the resampler could not be made for
        swr_init(session->resampler);  // drops what the resampler still buffers
    session->samplesRead = 0;
    session->samplesFilled = 0;
    session->inputEnded = 0;
    session->outputDone = 0;
    session->drainSent = 0;
    session->damagedInARow = 0;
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
    session->skipTarget = t;
    session->lastAudioEnd = NAN;
    session->nextFrameTime = NAN;
    session->position = t;
    LeaveCriticalSection(&gDecodeLock);

    ClockSet(t);
    return t;
}
