#include "engine/decode.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "engine/clock.h"
#include "engine/log.h"
#include "engine/media_session.h"
#include "engine/session.h"
#include "video/video_state.h"

static const int kLateScanEvery = 200;
static const DWORD kStatusEveryMs = 100;
static const LONG kReadAheadQueueTarget = 60;
static const int kReadAheadUnits = 64;
static const int kSpareOutputSamples = 256;
// After a seek, audio packets that end this long before the target are not decoded; the ones
// after it are, so that a decoder whose output depends on earlier packets (overlapping
// transforms, bit reservoirs) is settled when the target comes. Seek lands this far before the
// target for the same reason (SeekPreroll).
static const double kSeekPrerollSeconds = 0.5;
// The most that the first decoded frame may move the session's zero: a decoder's priming is tens
// of milliseconds; a frame further off is not taken for the start of the audio.
static const double kZeroShiftLimit = 0.5;
// Audio without a time that a skip drops at most, waiting for a frame that has one.
static const double kUntimedSkipSeconds = 1.0;
// Damage ends the audio of an endless stream (one whose end is not known) once nothing has
// decoded for this span of its time: a stream the decoder can't play is given up instead of
// being read for ever within one decode call. A medium that ends plays on after any damage, to
// its end, as ffmpeg plays it.
static const double kDamageSpanSeconds = 10.0;
// The same for packets that carry no time at all: about that span in short frames.
static const int kUntimedDamageLimit = 500;
static const DWORD kDamageLogEveryMs = 1000;
// A call that has read for this long towards a seek's target, having kept at least this much
// of the pictures on the way, stops taking them: the demultiplexer drops them unread, and the
// video resumes at the first keyframe after the target. Keeping tens of MiB of pictures (a far
// keyframe in busy video) costs the reading most of its time, and the host waits for the call;
// a skip through less is quick whatever the machine, and keeps its pictures however loaded.
static const DWORD kSkipVideoBudgetMs = 100;
static const int64_t kSkipVideoFloorBytes = 2 << 20;

static DWORD gStatusTick;  // when the last status line was written; under the decode lock

void (*gLateAttachHook)(MediaSession* session);

// The skip's pictures before the target are given up: no more are read, and the queue takes none
// until a keyframe (those already read before the decision would leave a gap behind them).
static void DropSkipVideo(MediaSession* session) {
    session->skipVideoDropped = 1;
    session->format->streams[session->videoStream]->discard = AVDISCARD_ALL;
    VideoQueueDropToKeyframe();
    LogLine("seek: pictures before %.3f s dropped after %lu ms of reading; the video resumes at "
            "the next keyframe",
            session->skipTarget, (unsigned long)(GetTickCount() - session->callTick));
}

void EndSkip(MediaSession* session) {
    session->skipping = 0;
    session->skipTarget = 0;
    session->skipVideoBytes = 0;
    if (session->skipVideoDropped) {
        session->skipVideoDropped = 0;
        session->format->streams[session->videoStream]->discard = AVDISCARD_DEFAULT;
    }
}

// Seconds of a video packet on the session's clock (as the host counts); NAN when it has no time.
static double VideoPacketTime(const MediaSession* session, const AVPacket* packet) {
    int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (stamp == AV_NOPTS_VALUE)
        return NAN;
    AVRational base = session->format->streams[session->videoStream]->time_base;
    if (base.num <= 0 || base.den <= 0)
        return NAN;
    return stamp * av_q2d(base) - session->startTime;
}

// Moves the read packet into a packet of its own and hands it to the video queue.
static void QueueVideoPacket(MediaSession* session) {
    if (session->skipping) {
        if (!session->skipVideoDropped && session->skipVideoBytes >= kSkipVideoFloorBytes &&
            GetTickCount() - session->callTick >= kSkipVideoBudgetMs)
            DropSkipVideo(session);
        if (session->skipVideoDropped) {
            av_packet_unref(session->packet);  // read before the demultiplexer was told
            return;
        }
        // The seek lands before the audio's pre-roll, which may be a whole stretch between
        // keyframes before the target's own keyframe: once that one comes, the pictures queued
        // before it are of no use, and the video thread starts afresh from it.
        if (session->skipVideoBytes > 0 && (session->packet->flags & AV_PKT_FLAG_KEY) &&
            VideoPacketTime(session, session->packet) <= session->skipTarget) {
            VideoRestartAtKeyframe();
            session->skipVideoBytes = 0;
        }
        session->skipVideoBytes += session->packet->size;
    }
    AVPacket* packet = av_packet_alloc();
    if (!packet) {
        av_packet_unref(session->packet);
        return;
    }
    av_packet_move_ref(packet, session->packet);
    VideoQueuePush(packet);
}

void StashAudioPacket(MediaSession* session) {
    AVPacket* packet = av_packet_alloc();
    if (!packet) {
        av_packet_unref(session->packet);
        return;
    }
    av_packet_move_ref(packet, session->packet);
    if (session->stashCount < kStashSize)
        session->stash[session->stashCount++] = packet;
    else
        av_packet_free(&packet);
}

// The drain request waits until the stash is empty (Feed): packets read before the end come first.
void EndOfInput(MediaSession* session) {
    session->inputEnded = 1;
    EnterCriticalSection(&gVideo.lock);
    gVideo.inputEnded = 1;
    LeaveCriticalSection(&gVideo.lock);
}

// A packet the decoder refused with an error is dropped, as ffmpeg drops it, and decoding goes on
// with the next one. The damage is placed at the time of the last packet sent to the decoder,
// the one refused or the one whose decoding failed. False once nothing has decoded for
// kDamageSpanSeconds of an endless stream: the audio is given up.
static bool NoteDamagedPacket(MediaSession* session, int error) {
    session->damagedPackets++;
    DWORD now = GetTickCount();
    if (session->damagedPackets == 1 || now - session->damageLogTick >= kDamageLogEveryMs) {
        session->damageLogTick = now;
        LogLine("decode: damaged audio packet dropped (error %d, %u so far)", error,
                session->damagedPackets);
    }
    if (session->endKnown)
        return true;
    double at = session->fedTime;
    if (isnan(at))
        return ++session->untimedDamage < kUntimedDamageLimit;
    // A time before the first damage is a jump in the stream's times: the span starts again.
    if (isnan(session->damageSince) || at < session->damageSince) {
        session->damageSince = at;
        return true;
    }
    if (at - session->damageSince < kDamageSpanSeconds)
        return true;
    LogLine("decode: nothing decoded from %.3f s to %.3f s, audio given up", session->damageSince,
            at);
    return false;
}

// A frame came out of the decoder: whatever damage came before is behind.
static void NoteDecodedFrame(MediaSession* session) {
    session->damageSince = NAN;
    session->untimedDamage = 0;
}

static void EndOfOutput(MediaSession* session) {
    session->outputDone = 1;
    if (session->damagedPackets > 0)
        LogLine("decode: audio ended, %u damaged packets dropped", session->damagedPackets);
}

// Seconds for a count of the audio stream's time base.
static double AudioTicksToSeconds(const MediaSession* session, int64_t ticks) {
    AVRational base = session->format->streams[session->audioStream]->time_base;
    return ticks * ((double)base.num / base.den);
}

// Host time for a timestamp of the audio stream: the host counts from the start of the medium.
static double AudioHostTime(const MediaSession* session, int64_t timestamp) {
    return AudioTicksToSeconds(session, timestamp) - session->startTime;
}

double AudioPacketTime(const MediaSession* session, const AVPacket* packet) {
    int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    return stamp != AV_NOPTS_VALUE ? AudioHostTime(session, stamp) : NAN;
}

double AudioPacketLength(const MediaSession* session, const AVPacket* packet) {
    return packet->duration > 0 ? AudioTicksToSeconds(session, packet->duration) : 0.0;
}

double SeekPreroll(const MediaSession* session) {
    const AVCodecParameters* parameters = session->format->streams[session->audioStream]->codecpar;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters->codec_id);
    // Lossless codecs decode each frame on its own (FFmpeg calls MP3 and Opus intra-only too,
    // which their reservoir and pre-roll belie).
    if (descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS) &&
        !(descriptor->props & AV_CODEC_PROP_LOSSY))
        return 0.0;
    double own = parameters->seek_preroll > 0 && parameters->sample_rate > 0
                     ? (double)parameters->seek_preroll / parameters->sample_rate
                     : 0.0;
    return fmax(own, kSeekPrerollSeconds);
}

// Keeps the time of a packet handed to the decoder (sent, whatever the answer): its own, else
// the last one's moved on by that one's length; NAN when neither is known.
static void NoteFed(MediaSession* session, const AVPacket* packet) {
    double at = AudioPacketTime(session, packet);
    if (isnan(at) && !isnan(session->fedTime) && packet->duration > 0)
        at = session->fedTime + AudioTicksToSeconds(session, packet->duration);
    session->fedTime = at;
    // The decoder, fresh or flushed for the seek, begins its output with the first packet it is
    // fed: frames that come without a time follow on from that packet's. WMA Pro gives a time to
    // none of the frames it makes from an ASF packet once it has dropped the first one after the
    // flush.
    if (session->skipping && !session->fedSinceSeek) {
        session->fedSinceSeek = 1;
        if (isnan(session->nextFrameTime))
            session->nextFrameTime = at;
    }
}

// Opens a decoder for the first video stream that began after the open and attaches it.
static void LateVideoScan(MediaSession* session) {
    AVFormatContext* format = session->format;
    session->knownStreams = format->nb_streams;
    for (unsigned i = 0; i < format->nb_streams; i++) {
        AVStream* stream = format->streams[i];
        AVCodecParameters* parameters = stream->codecpar;
        // Cover art is a picture, not video.
        if (parameters->codec_type != AVMEDIA_TYPE_VIDEO ||
            (stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
        if (!decoder)
            continue;
        AVCodecContext* context;
        if (OpenVideoDecoderContext(stream, decoder, &context) != kDecoderOpened)
            return;  // the next scan tries again
        EnterCriticalSection(&gVideo.lock);
        session->videoStream = (int)i;
        session->videoDecoder = context;
        session->videoWidth = parameters->width;
        session->videoHeight = parameters->height;
        session->videoCodecName = CodecShortName(parameters->codec_id, decoder);
        LeaveCriticalSection(&gVideo.lock);
        LogLine("late video attach: stream %u %s %dx%d", i, session->videoCodecName,
                session->videoWidth, session->videoHeight);
        if (gLateAttachHook)
            gLateAttachHook(session);
        VideoAttach(session);
        return;
    }
}

// Makes the resampler fit a frame whose format, rate or channels differ from what it was set up
// for, keeping the output the host was told about. False when that can't be done.
static bool FitResampler(MediaSession* session, const AVFrame* frame) {
    if (frame->format == session->inputFormat && frame->sample_rate == session->inputRate &&
        frame->ch_layout.nb_channels == session->inputChannels)
        return true;
    if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0)
        return false;
    AVChannelLayout input;
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&input, frame->ch_layout.nb_channels);
    else if (av_channel_layout_copy(&input, &frame->ch_layout) < 0)
        return false;
    swr_free(&session->resampler);
    // Until a resampler is made again, every frame asks for one.
    session->inputChannels = -1;
    int r = swr_alloc_set_opts2(&session->resampler, &session->outputLayout, AV_SAMPLE_FMT_FLT,
                                session->outputRate, &input, (enum AVSampleFormat)frame->format,
                                frame->sample_rate, 0, NULL);
    av_channel_layout_uninit(&input);
    if (r < 0 || swr_init(session->resampler) < 0)
        return false;
    session->inputFormat = frame->format;
    session->inputRate = frame->sample_rate;
    session->inputChannels = frame->ch_layout.nb_channels;
    return true;
}

// While a skip is pending: how many samples at the start of the received frame lie before the
// target, or -1 when the whole frame does (it is dropped). Clears the skip once the frame reaches
// the target, and also when frames can't be placed for longer than kUntimedSkipSeconds.
static int64_t SamplesBeforeTarget(MediaSession* session) {
    const AVFrame* frame = session->audioFrame;
    int64_t stamp = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp
                                                                   : frame->pts;
    double start =
        stamp != AV_NOPTS_VALUE ? AudioHostTime(session, stamp) : session->nextFrameTime;
    int rate = frame->sample_rate > 0 ? frame->sample_rate : session->outputRate;
    double length = (double)frame->nb_samples / rate;
    if (isnan(start)) {
        // Frames that come before any time is known (their own or the first fed packet's) lie at
        // the landing, which is at or before the target: HLS starts the target's segment from
        // its beginning, and its first packets carry no time. They are dropped while the first
        // timed frame may still tell where the audio is; a stream that stays untimed plays from
        // where it landed.
        // A landing on the very start (a target of 0) is where the audio begins: nothing lies
        // before it to drop.
        if (session->skipTarget > 0 && session->untimedSkipped + length <= kUntimedSkipSeconds) {
            session->untimedSkipped += length;
            return -1;
        }
        EndSkip(session);
        return 0;
    }
    double end = start + length;
    session->nextFrameTime = end;
    if (end <= session->skipTarget)
        return -1;
    double before = session->skipTarget - start;
    EndSkip(session);
    // Counted in the host's samples: the resampler may change the rate of an odd frame.
    return before > 0 ? llround(before * session->outputRate) : 0;
}

// Straight play's first sample is the host's zero. The stream's start time counts priming that
// the decoder trims by itself (Opus in Matroska) or that the demultiplexer has trimmed without
// counting it (Opus in Ogg), so the first frame from the open says where the audio really begins;
// a seek's target then lands on the sample straight play gives at that time.
static void SettleZero(MediaSession* session) {
    session->zeroSettled = 1;
    const AVFrame* frame = session->audioFrame;
    int64_t stamp = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp
                                                                   : frame->pts;
    if (stamp == AV_NOPTS_VALUE)
        return;
    double start = AudioTicksToSeconds(session, stamp);
    if (fabs(start - session->startTime) <= kZeroShiftLimit)
        session->startTime = start;
}

// Converts the received frame into the sample buffer; false when the buffer can't grow. While a
// skip is pending the samples before the target are dropped.
static bool ConvertFrame(MediaSession* session, int channels) {
    AVFrame* frame = session->audioFrame;
    if (!session->zeroSettled)
        SettleZero(session);
    int64_t skip = session->skipping ? SamplesBeforeTarget(session) : 0;
    // A frame wholly before the target is dropped; one the resampler can't be made for is lost,
    // and the next one may fit again.
    if (skip < 0 || !FitResampler(session, frame)) {
        av_frame_unref(frame);
        session->samplesRead = 0;
        session->samplesFilled = 0;
        return true;
    }
    int out = swr_get_out_samples(session->resampler, frame->nb_samples);
    if (out <= 0)
        out = frame->nb_samples + kSpareOutputSamples;
    uint64_t needed = (uint64_t)out * (unsigned)channels;
    if (needed > session->samplesCapacity) {
        float* grown = needed <= 0x3FFFFFFF
                           ? (float*)realloc(session->samples, (size_t)needed * sizeof(float))
                           : NULL;
        if (!grown) {
            av_frame_unref(frame);
            return false;
        }
        session->samples = grown;
        session->samplesCapacity = (unsigned)needed;
    }
    uint8_t* planes[1] = {(uint8_t*)session->samples};
    int c = swr_convert(session->resampler, planes, out, (const uint8_t**)frame->extended_data,
                        frame->nb_samples);
    av_frame_unref(frame);
    session->samplesFilled = c > 0 ? (unsigned)c * (unsigned)channels : 0;
    uint64_t skipped = (uint64_t)skip * (unsigned)channels;
    session->samplesRead =
        skipped < session->samplesFilled ? (unsigned)skipped : session->samplesFilled;
    return true;
}

// While a skip is pending: true for an audio packet that ends more than the pre-roll before the
// target. A packet without a presentation time is placed by its decoding time, else at the end of
// the last one; a packet without a duration, or one that can't be placed, is decoded.
static bool EndsBeforePreroll(MediaSession* session, const AVPacket* packet) {
    double start = AudioPacketTime(session, packet);
    if (isnan(start))
        start = session->lastAudioEnd;
    if (isnan(start))
        return false;
    double length = AudioPacketLength(session, packet);
    session->lastAudioEnd = start + length;
    return length > 0 && start + length < session->skipTarget - kSeekPrerollSeconds;
}

// Packets of the audio stream reach the decoder in the order they were read: while older ones
// wait in the stash, a new one goes behind them.
static void RouteAudioPacket(MediaSession* session) {
    AVPacket* packet = session->packet;
    if (session->skipping && EndsBeforePreroll(session, packet)) {
        av_packet_unref(packet);
        return;
    }
    if (session->stashCount > 0) {
        StashAudioPacket(session);
        return;
    }
    int s = avcodec_send_packet(session->audioDecoder, packet);
    if (s == AVERROR(EAGAIN)) {
        StashAudioPacket(session);
        return;
    }
    NoteFed(session, packet);
    av_packet_unref(packet);
    // The decoder has consumed a packet it refuses with an error; sending it again would not help.
    if (s < 0 && !NoteDamagedPacket(session, s))
        EndOfOutput(session);
}

void RouteReadPacket(MediaSession* session) {
    AVPacket* packet = session->packet;
    // A stream that appeared since the last look may be the video that begins now: attached
    // before its first packet is routed, so that packet (a keyframe) is not lost.
    if (session->videoStream < 0 && session->format->nb_streams != session->knownStreams &&
        !gVideo.active)
        LateVideoScan(session);
    if (packet->stream_index == session->videoStream && gVideo.active)
        QueueVideoPacket(session);
    else if (packet->stream_index == session->audioStream)
        RouteAudioPacket(session);
    else
        av_packet_unref(packet);
}

enum FeedResult { kFed, kFeedRefused, kFeedNothingLeft };

// Gives the decoder, which asked for input, its next packet: the oldest stashed one, else a new
// read, else, once the input has ended and the stash is empty, the drain request.
static FeedResult Feed(MediaSession* session) {
    if (session->stashCount > 0) {
        int s = avcodec_send_packet(session->audioDecoder, session->stash[0]);
        // Not after the decoder asked for input; should it happen, the packet stays first.
        if (s == AVERROR(EAGAIN))
            return kFeedRefused;
        AVPacket* sent = session->stash[0];
        NoteFed(session, sent);
        memmove(session->stash, session->stash + 1,
                (size_t)(session->stashCount - 1) * sizeof(AVPacket*));
        session->stash[--session->stashCount] = NULL;
        av_packet_free(&sent);
        if (s < 0 && !NoteDamagedPacket(session, s))
            return kFeedNothingLeft;
        return kFed;
    }
    if (session->inputEnded) {
        if (session->drainSent)
            return kFeedNothingLeft;  // a drained decoder that asks for more has nothing more
        avcodec_send_packet(session->audioDecoder, NULL);
        session->drainSent = 1;
        return kFed;
    }
    int r = av_read_frame(session->format, session->packet);
    if (r == AVERROR(EAGAIN))
        return kFed;
    if (r < 0) {
        EndOfInput(session);
        return kFed;
    }
    RouteReadPacket(session);
    return kFed;
}

static DWORD Fill(MediaSession* session, float* output, DWORD floatCount, int channels) {
    DWORD written = 0;
    while (written < floatCount) {
        if (session->samplesRead < session->samplesFilled) {
            DWORD n = session->samplesFilled - session->samplesRead;
            if (n > floatCount - written)
                n = floatCount - written;
            memcpy(output + written, session->samples + session->samplesRead, n * sizeof(float));
            written += n;
            session->samplesRead += n;
            session->position += (double)n / ((double)channels * session->outputRate);
            continue;
        }
        if (session->outputDone)
            break;
        int r = avcodec_receive_frame(session->audioDecoder, session->audioFrame);
        if (r == 0) {
            NoteDecodedFrame(session);
            if (!ConvertFrame(session, channels)) {
                session->outputDone = 1;
                break;
            }
            continue;
        }
        if (r == AVERROR_EOF) {
            EndOfOutput(session);
            break;
        }
        if (r != AVERROR(EAGAIN)) {
            // A damaged packet found out while decoding; the next one may decode again.
            if (!NoteDamagedPacket(session, r))
                EndOfOutput(session);
            continue;
        }
        FeedResult fed = Feed(session);
        if (fed == kFeedRefused)
            break;
        if (fed == kFeedNothingLeft)
            EndOfOutput(session);
    }
    return written;
}

// Keeps the video queue stocked so that the video thread does not starve while the host's buffer
// is served from floats already converted.
static void ReadAhead(MediaSession* session) {
    AVPacket* packet = session->packet;
    int units = 0;
    while (gVideo.count < kReadAheadQueueTarget && units < kReadAheadUnits &&
           !session->inputEnded && !session->outputDone && session->stashCount < kStashSize) {
        int r = av_read_frame(session->format, packet);
        if (r == AVERROR(EAGAIN)) {
            units += 2;
            continue;
        }
        if (r < 0) {
            EndOfInput(session);
            return;
        }
        units += 1;
        RouteReadPacket(session);
    }
}

DWORD WINAPI FillSamples(float* output, DWORD floatCount) {
    LogFlushStaleRepeats();
    EnterCriticalSection(&gDecodeLock);
    MediaSession* session = gCurrentSession;
    if (!session) {
        LeaveCriticalSection(&gDecodeLock);
        return 0;
    }

    // The video that begins late is looked for as soon as the demultiplexer has a new stream
    // (also while packets are routed), and as a fallback every kLateScanEvery calls, for a stream
    // whose kind became known only after it appeared.
    if (session->videoStream < 0 && !gVideo.active) {
        if (session->format->nb_streams != session->knownStreams) {
            LateVideoScan(session);
        } else if (--session->videoScanCountdown <= 0) {
            session->videoScanCountdown = kLateScanEvery;
            LateVideoScan(session);
        }
    }

    ClockSet(gHostStatus ? gHostStatus->GetPlaybackTime() : session->position);

    DWORD now = GetTickCount();
    if (now - gStatusTick >= kStatusEveryMs) {
        gStatusTick = now;
        double hostTime = gHostStatus ? gHostStatus->GetPlaybackTime() : -1.0;
        LogLine("cb: count=%lu fpos=%.2f gettime=%.2f", (unsigned long)floatCount,
                session->position, hostTime);
    }

    int channels = session->outputLayout.nb_channels > 0 ? session->outputLayout.nb_channels : 1;
    session->callTick = now;

    ArmReadWatch(session);

    DWORD written = Fill(session, output, floatCount, channels);

    if (gVideo.active && session->videoStream >= 0 && !session->inputEnded &&
        !session->outputDone)
        ReadAhead(session);

    LeaveCriticalSection(&gDecodeLock);
    return written;
}
