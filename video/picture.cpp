#include "video/picture.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "video/video_state.h"

static void* DefaultPictureAlloc(size_t bytes) {
    return calloc(1, bytes);
}

static void DefaultPictureRelease(void* pixels, size_t bytes) {
    (void)bytes;
    free(pixels);
}

PictureAllocator gPictureAlloc = DefaultPictureAlloc;
PictureReleaser gPictureRelease = DefaultPictureRelease;

// Quarter turns are made in square tiles of this many pixels, so reads and writes both stay
// within a few cache lines.
static const int kTurnTile = 32;
static const int kMostScalerThreads = 8;

int PictureStride(int width) {
    if (width <= 0 || width > (INT32_MAX - kPictureRowAlign) / 4)
        return 0;
    return (width * 4 + kPictureRowAlign - 1) / kPictureRowAlign * kPictureRowAlign;
}

static void DescribePicture(VideoPicture* picture) {
    memset(&picture->info, 0, sizeof(picture->info));
    BITMAPINFOHEADER* header = &picture->info.bmiHeader;
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = picture->stride / 4;  // the rows as stored; the paint takes width of them
    header->biHeight = -picture->height;    // top-down: the first row is the top row
    header->biPlanes = 1;
    header->biBitCount = 32;
    header->biCompression = BI_RGB;
}

void FreePicture(VideoPicture* picture) {
    if (picture->pixels)
        gPictureRelease(picture->pixels, picture->bytes);
    picture->pixels = NULL;
    picture->bytes = 0;
}

bool FitPicture(VideoPicture* picture, int width, int height) {
    if (picture->pixels && picture->width == width && picture->height == height)
        return true;
    FreePicture(picture);
    picture->width = width;
    picture->height = height;
    picture->stride = PictureStride(width);
    DescribePicture(picture);
    uint64_t bytes = height > 0 ? (uint64_t)picture->stride * (uint64_t)height : 0;
    if (bytes == 0 || bytes > SIZE_MAX)
        return false;
    picture->pixels = (unsigned char*)gPictureAlloc((size_t)bytes);
    picture->bytes = picture->pixels ? (size_t)bytes : 0;
    return picture->pixels != NULL;
}

// Pictures that say they are full range: by their range, or by a pixel format that is full range
// by definition (FFmpeg's older JPEG formats, whose pictures often leave the range unsaid).
static int FullRange(const AVFrame* frame) {
    switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return 1;
    default:
        return frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    }
}

// The cost of a pixel whose deepest component has more than 8 bits; measured at 10 bits (5.0 to
// 5.3 times), taken for 12 and 16 as well.
static const double kDeepPixelCost = 5.0;

double ScalerPixelCost(int format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get((AVPixelFormat)format);
    if (!d)
        return 1.0;
    for (int i = 0; i < d->nb_components; i++)
        if (d->comp[i].depth > 8)
            return kDeepPixelCost;
    return 1.0;
}

int ScalerThreads(int64_t pixels, int format, double frameDuration) {
    if (pixels <= 0 || !(frameDuration > 0))
        return 1;
    double threads =
        ceil(pixels * ScalerPixelCost(format) / frameDuration / kScalerPixelsPerSecond);
    int most = av_cpu_count();
    if (most > kMostScalerThreads)
        most = kMostScalerThreads;
    if (threads > most)
        threads = most;
    return threads < 1 ? 1 : (int)threads;
}

// A scaler that converts width x height pixels of the format to BGRA with threads threads; NULL
// when swscale can't.
static SwsContext* MakeScaler(int width, int height, int format, int threads) {
    SwsContext* scaler = sws_alloc_context();
    if (!scaler)
        return NULL;
    // Only the context made with options (not sws_getContext's) takes threads, and only
    // sws_scale_frame uses them.
    if (av_opt_set_int(scaler, "srcw", width, 0) < 0 ||
        av_opt_set_int(scaler, "srch", height, 0) < 0 ||
        av_opt_set_int(scaler, "src_format", format, 0) < 0 ||
        av_opt_set_int(scaler, "dstw", width, 0) < 0 ||
        av_opt_set_int(scaler, "dsth", height, 0) < 0 ||
        av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_BGRA, 0) < 0 ||
        av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0) < 0 ||
        av_opt_set_int(scaler, "threads", threads, 0) < 0 ||
        sws_init_context(scaler, NULL, NULL) < 0) {
        sws_freeContext(scaler);
        return NULL;
    }
    return scaler;
}

// A scaler for the picture's size and format that converts with its colour matrix and range
// (an unspecified matrix is BT.601, as FFmpeg assumes). The colours are set again whenever they
// change; the context is made again only for another size, format or thread count.
static bool FitScaler(const AVFrame* frame, double frameDuration) {
    int width = frame->width, height = frame->height, format = frame->format;
    int threads = ScalerThreads((int64_t)width * height, format, frameDuration);
    int colorspace = frame->colorspace, range = FullRange(frame);
    if (!gVideo.scaler || gVideo.scalerWidth != width || gVideo.scalerHeight != height ||
        gVideo.scalerFormat != format || gVideo.scalerThreads != threads) {
        if (gVideo.scaler)
            sws_freeContext(gVideo.scaler);
        gVideo.scaler = MakeScaler(width, height, format, threads);
        gVideo.scalerWidth = width;
        gVideo.scalerHeight = height;
        gVideo.scalerFormat = format;
        gVideo.scalerThreads = threads;
        gVideo.scalerColorspace = -1;  // a new context converts with its defaults until set
    }
    if (!gVideo.scaler)
        return false;
    if (gVideo.scalerColorspace != colorspace || gVideo.scalerRange != range) {
        // sws_getCoefficients takes FFmpeg's colour space numbers and answers BT.601 for any
        // it has no table of; the output is full-range RGB. Set on a threaded context, the
        // details reach each of its slice contexts.
        sws_setColorspaceDetails(gVideo.scaler, sws_getCoefficients(colorspace), range,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        gVideo.scalerColorspace = colorspace;
        gVideo.scalerRange = range;
    }
    return true;
}

// The picture's pixels belong to the VideoPicture; the frame that lends them to swscale must not
// free them.
static void KeepPixels(void* opaque, uint8_t* data) {
    (void)opaque;
    (void)data;
}

// Converts frame into to, which fits its size; false when swscale refused.
static bool Scale(const AVFrame* frame, VideoPicture* to) {
    if (!gVideo.scalerTarget)
        gVideo.scalerTarget = av_frame_alloc();
    AVFrame* target = gVideo.scalerTarget;
    if (!target)
        return false;
    target->buf[0] = av_buffer_create(to->pixels, to->bytes, KeepPixels, NULL, 0);
    if (!target->buf[0])
        return false;
    target->data[0] = to->pixels;
    target->linesize[0] = to->stride;
    target->width = frame->width;
    target->height = frame->height;
    target->format = AV_PIX_FMT_BGRA;
    int scaled = sws_scale_frame(gVideo.scaler, target, frame);
    av_frame_unref(target);
    return scaled >= 0;
}

// Clockwise degrees the picture is turned by to be upright: its own display matrix, else the
// stream's.
static int PictureRotation(const AVFrame* frame) {
    const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    if (side && side->size >= 9 * sizeof(int32_t))
        return RotationOfDisplayMatrix((const int32_t*)side->data);
    return gVideo.streamRotation;
}

static uint32_t* PixelRow(const VideoPicture* picture, int y) {
    return (uint32_t*)(picture->pixels + (size_t)y * picture->stride);
}

// Turns from by 90 or 270 degrees clockwise into to, which is from's height wide.
static void TurnQuarter(const VideoPicture* from, int degrees, VideoPicture* to) {
    int width = from->width, height = from->height;
    for (int y0 = 0; y0 < height; y0 += kTurnTile)
        for (int x0 = 0; x0 < width; x0 += kTurnTile) {
            int y1 = y0 + kTurnTile < height ? y0 + kTurnTile : height;
            int x1 = x0 + kTurnTile < width ? x0 + kTurnTile : width;
            for (int y = y0; y < y1; y++) {
                const uint32_t* row = PixelRow(from, y);
                for (int x = x0; x < x1; x++) {
                    // Clockwise the top-left corner goes to the top right, anticlockwise to the
                    // bottom left.
                    if (degrees == 90)
                        PixelRow(to, x)[height - 1 - y] = row[x];
                    else
                        PixelRow(to, width - 1 - x)[y] = row[x];
                }
            }
        }
}

static void SwapPixels(uint32_t* a, uint32_t* b) {
    uint32_t p = *a;
    *a = *b;
    *b = p;
}

// Turns the picture by 180 degrees in place: row y reversed becomes row height - 1 - y.
static void TurnHalf(VideoPicture* picture) {
    int width = picture->width, height = picture->height;
    for (int y = 0, z = height - 1; y <= z; y++, z--) {
        uint32_t* top = PixelRow(picture, y);
        uint32_t* bottom = PixelRow(picture, z);
        if (y == z) {
            for (int x = 0, w = width - 1; x < w; x++, w--)
                SwapPixels(&top[x], &top[w]);
            break;
        }
        for (int x = 0; x < width; x++)
            SwapPixels(&top[x], &bottom[width - 1 - x]);
    }
}

static bool ValidRatio(AVRational r) {
    return r.num > 0 && r.den > 0;
}

// The sample aspect ratio of the shown pixels: the container's when it gives one, else the
// picture's, else the codec parameters' (av_guess_sample_aspect_ratio's order); a quarter turn
// swaps its terms.
static AVRational ShownSar(const AVFrame* frame, bool sideways) {
    AVRational sar = AVRational{0, 1};
    if (ValidRatio(gVideo.containerSar))
        sar = gVideo.containerSar;
    else if (ValidRatio(frame->sample_aspect_ratio))
        sar = frame->sample_aspect_ratio;
    else if (ValidRatio(gVideo.streamSar))
        sar = gVideo.streamSar;
    if (sideways && ValidRatio(sar))
        sar = AVRational{sar.den, sar.num};
    return sar;
}

bool ConvertPicture(const AVFrame* frame, double time, double frameDuration, VideoPicture* picture) {
    picture->time = time;
    int width = frame->width, height = frame->height;
    if (width <= 0 || height <= 0)
        return false;
    int turn = PictureRotation(frame);
    bool sideways = turn == 90 || turn == 270;
    if (!FitPicture(picture, sideways ? height : width, sideways ? width : height) ||
        !FitScaler(frame, frameDuration))
        return false;
    if (sideways) {
        // Converted as it comes, then turned into the picture.
        if (!FitPicture(&gVideo.turnPicture, width, height) || !Scale(frame, &gVideo.turnPicture))
            return false;
        TurnQuarter(&gVideo.turnPicture, turn, picture);
    } else {
        if (!Scale(frame, picture))
            return false;
        if (turn == 180)
            TurnHalf(picture);
    }
    picture->sar = ShownSar(frame, sideways);
    return true;
}
