#include "engine/decode.h"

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
static const int kSkipReadsPerCall = 400;
static const LONG kReadAheadQueueTarget = 60;
static const int kReadAheadUnits = 64;
static const int kSpareOutputSamples = 256;

static DWORD gStatusTick;  // when the last status line was written; under the decode lock

// Moves the read packet into a packet of its own and hands it to the video queue.
static void QueueVideoPacket(MediaSession* session) {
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

static void EndOfInput(MediaSession* session) {
    session->inputEnded = 1;
    EnterCriticalSection(&gVideo.lock);
    gVideo.inputEnded = 1;
    LeaveCriticalSection(&gVideo.lock);
    // The decoder drains what it holds, once the stashed packets have gone in before it.
    if (session->stashCount == 0)
        avcodec_send_packet(session->audioDecoder, NULL);
}

// Opens a decoder for the first video stream that began after the open and attaches it.
static void LateVideoScan(MediaSession* session) {
    AVFormatContext* format = session->format;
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
        VideoAttach(session);
        return;
    }
}

// Reads packets up to the seek target, queueing video and dropping the rest. Only while video is
// presented: without it the decoder's own output starts close enough to the target.
static void SkipToTarget(MediaSession* session) {
    if (!gVideo.active || session->videoStream < 0) {
        session->skipTarget = 0;
        return;
    }
    AVFormatContext* format = session->format;
    AVPacket* packet = session->packet;
    for (int reads = 0; reads < kSkipReadsPerCall; reads++) {
        int r = av_read_frame(format, packet);
        if (r == AVERROR(EAGAIN))
            return;
        if (r < 0) {
            session->skipTarget = 0;
            return;
        }
        double time = -1.0;
        if (packet->pts != AV_NOPTS_VALUE && (unsigned)packet->stream_index < format->nb_streams) {
            AVRational base = format->streams[packet->stream_index]->time_base;
            time = packet->pts * ((double)base.num / base.den) - session->startTime;
        } else if (reads == 0) {
            // Nothing tells where this read landed; give the skip up rather than guess.
            av_packet_unref(packet);
            session->skipTarget = 0;
            return;
        }
        if (packet->stream_index == session->videoStream)
            QueueVideoPacket(session);
        else
            av_packet_unref(packet);
        if (time >= session->skipTarget) {
            session->skipTarget = 0;
            return;
        }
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

// Converts the received frame into the sample buffer; false when the buffer can't grow.
static bool ConvertFrame(MediaSession* session, int channels) {
    AVFrame* frame = session->audioFrame;
    if (!FitResampler(session, frame)) {
        av_frame_unref(frame);
        session->samplesRead = 0;
        session->samplesFilled = 0;
        return true;  // this frame is lost; the next one may fit again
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
    session->samplesRead = 0;
    session->samplesFilled = c > 0 ? (unsigned)c * (unsigned)channels : 0;
    return true;
}

// Sends a packet of the audio stream to the decoder; a refusal with try-again goes to the stash.
static void SendAudioPacket(MediaSession* session) {
    int s = avcodec_send_packet(session->audioDecoder, session->packet);
    if (s == AVERROR(EAGAIN))
        StashAudioPacket(session);
    else
        av_packet_unref(session->packet);
}

static DWORD Fill(MediaSession* session, float* output, DWORD floatCount, int channels) {
    DWORD written = 0;
    AVPacket* packet = session->packet;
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
            if (!ConvertFrame(session, channels)) {
                session->outputDone = 1;
                break;
            }
            continue;
        }
        if (r != AVERROR(EAGAIN) || (session->inputEnded && session->stashCount == 0)) {
            session->outputDone = 1;
            break;
        }
        if (session->stashCount > 0) {
            // A packet refused again stays first, to be resent by the next call.
            if (avcodec_send_packet(session->audioDecoder, session->stash[0]) != 0)
                break;
            AVPacket* sent = session->stash[0];
            memmove(session->stash, session->stash + 1,
                    (size_t)(session->stashCount - 1) * sizeof(AVPacket*));
            session->stash[--session->stashCount] = NULL;
            av_packet_free(&sent);
            if (session->inputEnded && session->stashCount == 0)
                avcodec_send_packet(session->audioDecoder, NULL);
            continue;
        }
        r = av_read_frame(session->format, packet);
        if (r == AVERROR(EAGAIN))
            continue;
        if (r < 0) {
            EndOfInput(session);
            continue;
        }
        if (packet->stream_index == session->videoStream && gVideo.active)
            QueueVideoPacket(session);
        else if (packet->stream_index == session->audioStream)
            SendAudioPacket(session);
        else
            av_packet_unref(packet);
    }
    return written;
}

// Keeps the video queue stocked so that the video thread does not starve while the host's buffer
// is served from floats already converted.
static void ReadAhead(MediaSession* session) {
    AVPacket* packet = session->packet;
    int units = 0;
    while (gVideo.count < kReadAheadQueueTarget && units < kReadAheadUnits &&
           !session->inputEnded && session->stashCount < kStashSize) {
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
        if (packet->stream_index == session->videoStream)
            QueueVideoPacket(session);
        else if (packet->stream_index == session->audioStream)
            SendAudioPacket(session);
        else
            av_packet_unref(packet);
    }
}

DWORD WINAPI FillSamples(float* output, DWORD floatCount) {
    EnterCriticalSection(&gDecodeLock);
    MediaSession* session = gCurrentSession;
    if (!session) {
        LeaveCriticalSection(&gDecodeLock);
        return 0;
    }

    if (session->videoStream < 0 && !gVideo.active) {
        if (--session->videoScanCountdown <= 0) {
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

    if (session->skipTarget > 0 && !session->inputEnded && !session->outputDone)
        SkipToTarget(session);

    DWORD written = Fill(session, output, floatCount, channels);

    if (gVideo.active && session->videoStream >= 0 && !session->inputEnded &&
        !session->outputDone)
        ReadAhead(session);

    LeaveCriticalSection(&gDecodeLock);
    return written;
}
