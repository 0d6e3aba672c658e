// vplain: the yardstick for the cost of real-time video. Decodes the first S seconds of a file
// as plainly as FFmpeg's examples do (every video picture decoded and converted to 32-bit BGRA
// with the same scaler settings as the plug-in, the audio stream decoded too) and prints one
// JSON object: {"pictures", "width", "height", "seconds", "cpu_seconds", "wall_seconds"}.
//
// Usage: vplain FILE [SECONDS]   (default 20). Single-threaded; decoders keep FFmpeg's defaults,
// as the plug-in's do.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

// Kernel plus user time of the whole process. FILETIME counts 100-nanosecond units, hence the
// division by 1e7. Answers 0 when the query fails.
static double CpuSeconds(void) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0.0;
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return (double)(k.QuadPart + u.QuadPart) / 1e7;
}

// Counter ticks divided by ticks per second. Only the difference between two calls means anything.
static double WallSeconds(void) {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return (double)counter.QuadPart / frequency.QuadPart;
}

// Answers NULL for a negative index (no such stream), for a codec without a decoder, or when
// copying the parameters or opening fails. avcodec_free_context sets context to NULL, so each
// failing path returns NULL.
static AVCodecContext* OpenDecoder(AVFormatContext* format, int index) {
    if (index < 0)
        return NULL;
    const AVCodecParameters* parameters = format->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : NULL;
    if (!context || avcodec_parameters_to_context(context, parameters) < 0 ||
        avcodec_open2(context, codec, NULL) < 0)
        avcodec_free_context(&context);
    return context;
}

// Keeps the bitmap and scaler from one picture to the next. width, height and format are the last
// picture's, and main prints them. pictures counts only the conversions that reached sws_scale.
struct Converter {
    SwsContext* scaler = NULL;
    int width = 0, height = 0, format = -1;
    uint8_t* bitmap = NULL;
    long pictures = 0;
};

// Converts a picture the way the plug-in converts a shown one.
static void Convert(Converter* c, const AVFrame* frame) {
    if (frame->width <= 0 || frame->height <= 0)
        return;
    // Compares against the previous picture's size, so these checks must come before width and
    // height are updated below.
    if (!c->bitmap || c->width != frame->width || c->height != frame->height) {
        free(c->bitmap);
        c->bitmap = (uint8_t*)calloc((size_t)frame->width * frame->height, 4);
    }
    if (!c->scaler || c->width != frame->width || c->height != frame->height ||
        c->format != frame->format) {
        sws_freeContext(c->scaler);
        c->scaler = sws_getContext(frame->width, frame->height, (AVPixelFormat)frame->format,
                                   frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                   NULL, NULL, NULL);
    }
    c->width = frame->width;
    c->height = frame->height;
    c->format = frame->format;
    // When calloc or sws_getContext failed, the picture is not counted. The NULL left behind makes
    // the next picture try again.
    if (!c->bitmap || !c->scaler)
        return;
    uint8_t* planes[4] = {c->bitmap, NULL, NULL, NULL};
    // Packed rows with no padding, matching the calloc above. For example, 1920 wide gives 7680
    // bytes per row.
    int strides[4] = {frame->width * 4, 0, 0, 0};
    sws_scale(c->scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    c->pictures++;
}

// Receives what the decoder holds; false once a video picture lies beyond the limit.
static bool Drain(AVCodecContext* decoder, AVFrame* frame, Converter* video, AVRational timeBase,
                  double limit) {
    // Takes pictures until the decoder wants more input, is drained or fails. For video it stops
    // at the first picture at or past the limit. With a 1/90000 time base, 1800000 is 20.0 s,
    // which stops at the default limit. Pictures without a timestamp are always converted. Audio
    // frames (video NULL) are only received and dropped, so timeBase and limit go unused for them.
    while (avcodec_receive_frame(decoder, frame) >= 0) {
        if (video) {
            int64_t ts = frame->best_effort_timestamp;
            if (ts != AV_NOPTS_VALUE && ts * av_q2d(timeBase) >= limit)
                return false;
            Convert(video, frame);
        }
        av_frame_unref(frame);
    }
    return true;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: vplain FILE [SECONDS]\n");
        return 2;
    }
    // atof gives 0 for text that is not a number.
    double limit = argc > 2 ? atof(argv[2]) : 20.0;
    // Timing starts before the file is opened, so probing the streams is counted.
    double cpu0 = CpuSeconds(), wall0 = WallSeconds();

    AVFormatContext* format = NULL;
    if (avformat_open_input(&format, argv[1], NULL, NULL) < 0 ||
        avformat_find_stream_info(format, NULL) < 0) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    // A negative index means no such stream. OpenDecoder then gives NULL.
    int videoIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, NULL, 0);
    int audioIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, NULL, 0);
    AVCodecContext* video = OpenDecoder(format, videoIndex);
    AVCodecContext* audio = OpenDecoder(format, audioIndex);
    if (!video) {
        fprintf(stderr, "no video decoder\n");
        return 1;
    }
    AVRational videoBase = format->streams[videoIndex]->time_base;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    Converter converter;
    bool more = true;
    // Packets of any other stream are read and dropped.
    while (more && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == videoIndex) {
            avcodec_send_packet(video, packet);
            more = Drain(video, frame, &converter, videoBase, limit);
        } else if (audio && packet->stream_index == audioIndex) {
            avcodec_send_packet(audio, packet);
            // Audio is decoded only for its cost. Its decoder is not flushed at the end.
            Drain(audio, frame, NULL, videoBase, limit);
        }
        av_packet_unref(packet);
    }
    // A NULL packet makes the decoder hand over the pictures it still holds. This happens only
    // when the limit was never reached.
    if (more) {
        avcodec_send_packet(video, NULL);
        Drain(video, frame, &converter, videoBase, limit);
    }
    // seconds reports the requested limit, not how much of the file was decoded.
    double cpu = CpuSeconds() - cpu0, wall = WallSeconds() - wall0;
    printf("{\"pictures\": %ld, \"width\": %d, \"height\": %d, \"seconds\": %.3f, "
           "\"cpu_seconds\": %.3f, \"wall_seconds\": %.3f}\n",
           converter.pictures, converter.width, converter.height, limit, cpu, wall);

    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avformat_close_input(&format);
    sws_freeContext(converter.scaler);
    free(converter.bitmap);
    return 0;
}
