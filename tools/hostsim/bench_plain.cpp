/*
 * Decodes media files with FFmpeg alone, outside the plug-in, to give timing baselines.
 * PlainDecode reads the best audio stream, feeds every packet to its decoder, drains the decoder
 * and then the resampler, and counts the interleaved floats produced while timing the wall clock.
 * PlainVideoDecode decodes the best video stream up to a time limit and converts each picture to
 * BGRA through a reused scaler, as the plug-in's video thread converts one it shows. It decodes
 * any audio stream alongside and reports the picture count, picture size, the calling thread's CPU
 * time and the wall time. Both functions release everything at one done label, reached on success
 * and on each failure.
 */
#include "bench_plain.h"

#include <windows.h>

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// Seconds from the performance counter; only differences between two calls are used. Example: a
// counter of 30,000,000 at a frequency of 10,000,000 gives 3.0.
static double Now()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return (double)counter.QuadPart / frequency.QuadPart;
}

// Prefixes FFmpeg's message with the failing step, as in "open: " followed by the library's text.
static std::string ErrorText(const char* what, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

// Converts one frame (or, with frame NULL, what the resampler still holds) and counts the floats.
static int Convert(SwrContext* swr, const AVFrame* frame, int channels, std::vector<float>* out,
                   uint64_t* floats)
{
    // With frame NULL there is no new input, so swr_convert hands out what the resampler still
    // holds.
    int inSamples = frame ? frame->nb_samples : 0;
    // swr_get_out_samples gives an upper bound on the output for inSamples more input, so out
    // always has room for all that swr_convert writes.
    int room = swr_get_out_samples(swr, inSamples);
    if (room < 0)
        return room;
    // 0 means nothing is buffered; returning 0 ends the flush loop in PlainDecode.
    if (room == 0)
        return 0;
    // Interleaved floats, room samples per channel: 1024 stereo samples need 2048 floats in one
    // packed plane, hence the single destination pointer.
    out->resize((size_t)room * channels);
    uint8_t* dst[1] = {(uint8_t*)out->data()};
    int got = swr_convert(swr, dst, room, frame ? (const uint8_t**)frame->extended_data : NULL, inSamples);
    // Only a positive count adds to the total; an error code is returned unchanged.
    if (got > 0)
        *floats += (uint64_t)got * channels;
    return got;
}

PlainDecodeResult PlainDecode(const std::string& path)
{
    PlainDecodeResult result;
    AVFormatContext* format = NULL;
    AVCodecContext* decoder = NULL;
    SwrContext* swr = NULL;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> out;
    const AVCodec* codec = NULL;
    int stream = -1;
    int ret = 0;
    bool inputEnded = false;
    // Timing starts before opening, so the reported seconds include opening and probing the file.
    double start = Now();

    if (!packet || !frame) {
        result.error = "out of memory";
        goto done;
    }
    ret = avformat_open_input(&format, path.c_str(), NULL, NULL);
    if (ret < 0) {
        result.error = ErrorText("avformat_open_input", ret);
        goto done;
    }
    ret = avformat_find_stream_info(format, NULL);
    if (ret < 0) {
        result.error = ErrorText("avformat_find_stream_info", ret);
        goto done;
    }
    stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) {
        // A stream found without a decoder is reported with the decoder-not-found code.
        result.error = ErrorText("av_find_best_stream", stream < 0 ? stream : AVERROR_DECODER_NOT_FOUND);
        goto done;
    }
    decoder = avcodec_alloc_context3(codec);
    if (!decoder) {
        result.error = "avcodec_alloc_context3 failed";
        goto done;
    }
    ret = avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar);
    // A failure of either call is reported under avcodec_open2.
    if (ret >= 0)
        ret = avcodec_open2(decoder, codec, NULL);
    if (ret < 0) {
        result.error = ErrorText("avcodec_open2", ret);
        goto done;
    }

    for (;;) {
        // Each outer pass reads one packet and then takes every frame the decoder can give.
        if (!inputEnded) {
            ret = av_read_frame(format, packet);
            if (ret < 0) {
                // A read error and the end of the file are both treated as the end of input; the
                // drain request goes out once.
                inputEnded = true;
                avcodec_send_packet(decoder, NULL);
            } else {
                // Packets of other streams are dropped, and send errors are not checked.
                if (packet->stream_index == stream)
                    avcodec_send_packet(decoder, packet);
                av_packet_unref(packet);
            }
        }
        for (;;) {
            ret = avcodec_receive_frame(decoder, frame);
            // EAGAIN means the decoder wants more input, EOF means it is drained; either ends the
            // inner loop.
            if (ret < 0)
                break;
            // The resampler takes its input format from the first frame: that is what the decoder
            // really delivers, whatever the stream's parameters said.
            if (!swr) {
                result.rate = frame->sample_rate;
                result.channels = frame->ch_layout.nb_channels;
                // Only the sample format changes: layout and rate are the same on both sides, so
                // the output count follows the decoded sample count apart from what the resampler
                // buffers.
                if (swr_alloc_set_opts2(&swr, &frame->ch_layout, AV_SAMPLE_FMT_FLT, frame->sample_rate,
                                        &frame->ch_layout, (AVSampleFormat)frame->format, frame->sample_rate,
                                        0, NULL) < 0 || swr_init(swr) < 0) {
                    result.error = "swr setup failed";
                    av_frame_unref(frame);
                    goto done;
                }
            }
            Convert(swr, frame, result.channels, &out, &result.floats);
            av_frame_unref(frame);
        }
        // After the drain request the loop above has taken every frame left.
        if (inputEnded)
            break;
    }
    // Flushes the resampler until it returns 0 or an error.
    if (swr)
        while (Convert(swr, NULL, result.channels, &out, &result.floats) > 0) {
        }
    result.seconds = Now() - start;
    // ok needs the resampler, which exists only after at least one decoded frame; a file that
    // decodes no audio frame fails.
    result.ok = swr != NULL;
    if (!result.ok)
        result.error = "no audio frame decoded";

// Reached from every path; each free call accepts a NULL context, so whatever setup got as far as
// is released here without separate paths.
done:
    swr_free(&swr);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    av_frame_free(&frame);
    av_packet_free(&packet);
    return result;
}

// A NULL thread means the whole process. Kernel and user times are in 100-nanosecond units:
// 15,000,000 user plus 5,000,000 kernel gives 2.0 seconds. Returns 0 when the query fails.
double CpuSeconds(void* thread)
{
    FILETIME created, exited, kernel, user;
    if (!(thread ? GetThreadTimes(thread, &created, &exited, &kernel, &user)
                 : GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)))
        return 0.0;
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return (k.QuadPart + u.QuadPart) / 1e7;
}

// Returns NULL for a negative index, a codec without a decoder, or a failed setup;
// avcodec_free_context sets context to NULL, so a failed open returns NULL too.
static AVCodecContext* OpenPlainDecoder(AVFormatContext* format, int index)
{
    if (index < 0)
        return NULL;
    const AVCodecParameters* parameters = format->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : NULL;
    if (context && (avcodec_parameters_to_context(context, parameters) < 0 ||
                    avcodec_open2(context, codec, NULL) < 0))
        avcodec_free_context(&context);
    return context;
}

struct BgraTarget {
    SwsContext* scaler = NULL;
    // format starts at -1, which no real frame has, so the first frame always builds the scaler;
    // bitmap holds width x height x 4 bytes with no row padding.
    int width = 0, height = 0, format = -1;
    std::vector<uint8_t> bitmap;
};

// Converts a picture the way the video thread converts one that it shows.
static bool ConvertPicture(BgraTarget* t, const AVFrame* frame)
{
    if (frame->width <= 0 || frame->height <= 0)
        return false;
    // The bitmap is reallocated and zeroed only when the size changes.
    if (t->width != frame->width || t->height != frame->height)
        t->bitmap.assign((size_t)frame->width * frame->height * 4, 0);
    // The scaler is rebuilt on a change of size or format, or when the last attempt left none; it
    // keeps the size and only converts to BGRA.
    if (!t->scaler || t->width != frame->width || t->height != frame->height || t->format != frame->format) {
        sws_freeContext(t->scaler);
        t->scaler = sws_getContext(frame->width, frame->height, (AVPixelFormat)frame->format, frame->width,
                                   frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, NULL, NULL, NULL);
    }
    // Recorded even if the scaler could not be made; the NULL scaler check above then forces
    // another attempt on the next frame.
    t->width = frame->width;
    t->height = frame->height;
    t->format = frame->format;
    if (!t->scaler)
        return false;
    uint8_t* planes[4] = {t->bitmap.data(), NULL, NULL, NULL};
    int strides[4] = {frame->width * 4, 0, 0, 0};
    sws_scale(t->scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    return true;
}

PlainVideoResult PlainVideoDecode(const std::string& path, double seconds)
{
    PlainVideoResult result;
    // Only the calling thread's CPU time is measured.
    double cpu0 = CpuSeconds(GetCurrentThread()), wall0 = Now();
    AVFormatContext* format = NULL;
    AVCodecContext* video = NULL;
    AVCodecContext* audio = NULL;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    BgraTarget target;
    int videoIndex = -1, audioIndex = -1;
    AVRational base = {1, 1};
    double startTime = 0.0;
    bool more = true;
    int ret = 0;

    // Takes what the decoder holds; false once a video picture lies at or beyond the limit.
    auto drain = [&](AVCodecContext* decoder, bool isVideo) {
        while (avcodec_receive_frame(decoder, frame) >= 0) {
            if (isVideo) {
                int64_t ts = frame->best_effort_timestamp;
                if (ts != AV_NOPTS_VALUE && ts * av_q2d(base) - startTime >= seconds) {
                    av_frame_unref(frame);
                    return false;
                }
                if (ConvertPicture(&target, frame))
                    result.pictures++;
            }
            // Audio frames are dropped unused; audio is decoded only so its cost shows in the CPU
            // time.
            av_frame_unref(frame);
        }
        return true;
    };

    if (!packet || !frame) {
        result.error = "out of memory";
        goto done;
    }
    ret = avformat_open_input(&format, path.c_str(), NULL, NULL);
    if (ret >= 0)
        ret = avformat_find_stream_info(format, NULL);
    if (ret < 0) {
        result.error = ErrorText("open", ret);
        goto done;
    }
    videoIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, NULL, 0);
    audioIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, NULL, 0);
    video = OpenPlainDecoder(format, videoIndex);
    audio = OpenPlainDecoder(format, audioIndex);
    // Audio is optional, video is required.
    if (!video) {
        result.error = "no video decoder";
        goto done;
    }
    base = format->streams[videoIndex]->time_base;
    // Picture times count from the first audio sample, as the host's clock and so the plug-in's
    // video thread count them: the audio stream's start, else the container's.
    if (audioIndex >= 0 && format->streams[audioIndex]->start_time != AV_NOPTS_VALUE)
        startTime = format->streams[audioIndex]->start_time * av_q2d(format->streams[audioIndex]->time_base);
    else if (format->start_time != AV_NOPTS_VALUE)
        startTime = format->start_time / (double)AV_TIME_BASE;
    // Reading stops at the end of the file, on a read error, or once drain reports a picture at
    // the limit.
    while (more && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == videoIndex) {
            avcodec_send_packet(video, packet);
            more = drain(video, true);
        } else if (audio && packet->stream_index == audioIndex) {
            avcodec_send_packet(audio, packet);
            // The result is ignored, so audio never ends the loop.
            drain(audio, false);
        }
        av_packet_unref(packet);
    }
    // Flushes only if the limit was not reached; pictures still held by the decoder are subject to
    // the same limit.
    if (more) {
        avcodec_send_packet(video, NULL);
        drain(video, true);
    }
    result.ok = result.pictures > 0;
    if (!result.ok)
        result.error = "no picture converted";
    // The size of the last frame given to ConvertPicture with a positive width and height.
    result.width = target.width;
    result.height = target.height;

done:
    sws_freeContext(target.scaler);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avformat_close_input(&format);
    av_frame_free(&frame);
    av_packet_free(&packet);
    // Taken after cleanup, so both figures include the freeing and are filled on error paths too.
    result.cpuSeconds = CpuSeconds(GetCurrentThread()) - cpu0;
    result.wallSeconds = Now() - wall0;
    return result;
}
