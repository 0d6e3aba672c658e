#include "bench_plain.h"

#include <windows.h>

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

static double Now()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return (double)counter.QuadPart / frequency.QuadPart;
}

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
    int inSamples = frame ? frame->nb_samples : 0;
    int room = swr_get_out_samples(swr, inSamples);
    if (room < 0)
        return room;
    if (room == 0)
        return 0;
    out->resize((size_t)room * channels);
    uint8_t* dst[1] = {(uint8_t*)out->data()};
    int got = swr_convert(swr, dst, room, frame ? (const uint8_t**)frame->extended_data : NULL, inSamples);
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
        result.error = ErrorText("av_find_best_stream", stream < 0 ? stream : AVERROR_DECODER_NOT_FOUND);
        goto done;
    }
    decoder = avcodec_alloc_context3(codec);
    if (!decoder) {
        result.error = "avcodec_alloc_context3 failed";
        goto done;
    }
    ret = avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar);
    if (ret >= 0)
        ret = avcodec_open2(decoder, codec, NULL);
    if (ret < 0) {
        result.error = ErrorText("avcodec_open2", ret);
        goto done;
    }

    for (;;) {
        if (!inputEnded) {
            ret = av_read_frame(format, packet);
            if (ret < 0) {
                inputEnded = true;
                avcodec_send_packet(decoder, NULL);
            } else {
                if (packet->stream_index == stream)
                    avcodec_send_packet(decoder, packet);
                av_packet_unref(packet);
            }
        }
        for (;;) {
            ret = avcodec_receive_frame(decoder, frame);
            if (ret < 0)
                break;
            // The resampler takes its input format from the first frame: that is what the decoder
            // really delivers, whatever the stream's parameters said.
            if (!swr) {
                result.rate = frame->sample_rate;
                result.channels = frame->ch_layout.nb_channels;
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
    if (swr)
        while (Convert(swr, NULL, result.channels, &out, &result.floats) > 0) {
        }
    result.seconds = Now() - start;
    result.ok = swr != NULL;
    if (!result.ok)
        result.error = "no audio frame decoded";

done:
    swr_free(&swr);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    av_frame_free(&frame);
    av_packet_free(&packet);
    return result;
}
