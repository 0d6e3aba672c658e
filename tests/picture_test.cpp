// The conversion into picture buffers through the real code (video/picture.cpp) and the real
// swscale, with the end of every buffer against a page that can't be touched: swscale writes a
// row in blocks of pixels and would run past a buffer whose rows are exactly the picture's width.
// Pictures of every width from 1 to 33 and odd heights, in the pixel formats whose conversions
// take swscale's block (SIMD) paths, on one thread and on several, upright and turned; every
// pixel must come out, and no row may be written over by its neighbour's blocks.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "video/picture.h"
#include "video/video_state.h"

// Each picture buffer ends where a PAGE_NOACCESS page begins: a write past its end faults at
// once, in the converter, with the converter on the stack.
static void* GuardedAlloc(size_t bytes) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    size_t page = info.dwPageSize;
    size_t rounded = (bytes + page - 1) / page * page;
    unsigned char* base =
        (unsigned char*)VirtualAlloc(NULL, rounded + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!base)
        return NULL;
    DWORD old;
    if (!VirtualProtect(base + rounded, page, PAGE_NOACCESS, &old)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return NULL;
    }
    return base + (rounded - bytes);
}

static void GuardedRelease(void* pixels, size_t bytes) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    size_t page = info.dwPageSize;
    size_t rounded = (bytes + page - 1) / page * page;
    VirtualFree((unsigned char*)pixels + bytes - rounded, 0, MEM_RELEASE);
}

// A width x height picture of one colour in the format; every byte of a row past the picture's
// own width (the frame's padding) holds 0, so a block that converts past the width shows as
// another colour where it lands.
static AVFrame* FlatPicture(AVPixelFormat format, int width, int height) {
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    bool rgb = (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    // Red 200, green 60, blue 120; as YUV a colour of about the same.
    const uint16_t rgbValues[4] = {200, 60, 120, 255}, yuvValues[4] = {110, 140, 180, 255};
    for (int y = 0; y < height; y++) {
        for (int plane = 0; plane < 4 && frame->data[plane]; plane++) {
            int rows = plane == 1 || plane == 2 ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
            if (y < rows)
                memset(frame->data[plane] + y * frame->linesize[plane], 0, frame->linesize[plane]);
        }
    }
    for (int c = 0; c < d->nb_components; c++) {
        bool chroma = !rgb && (c == 1 || c == 2);
        int w = chroma ? AV_CEIL_RSHIFT(width, d->log2_chroma_w) : width;
        int h = chroma ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
        uint16_t value = (uint16_t)((rgb ? rgbValues[c] : yuvValues[c]) << (d->comp[c].depth - 8));
        uint16_t line[64];
        for (int x = 0; x < w; x++)
            line[x] = value;
        for (int y = 0; y < h; y++)
            av_write_image_line2(line, frame->data, frame->linesize, d, 0, y, c, w, 2);
    }
    return frame;
}

// Empty when every pixel of the picture equals its first one, which is no black; else the first
// pixel that differs.
static std::string FlatProblem(const VideoPicture* p) {
    const unsigned char* first = p->pixels;
    if (first[0] + first[1] + first[2] < 60)
        return "the first pixel is black";
    for (int y = 0; y < p->height; y++)
        for (int x = 0; x < p->width; x++) {
            const unsigned char* px = p->pixels + (size_t)y * p->stride + (size_t)x * 4;
            for (int c = 0; c < 3; c++)
                if (abs(px[c] - first[c]) > 3)
                    return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                           std::to_string(px[0]) + "," + std::to_string(px[1]) + "," +
                           std::to_string(px[2]) + ", the first " + std::to_string(first[0]) +
                           "," + std::to_string(first[1]) + "," + std::to_string(first[2]);
        }
    return "";
}

// The case being converted, for the report of a fault.
static std::string gCase;

// A write into the guard page ends the program with the case named, not in a debugger.
static LONG WINAPI ReportFault(EXCEPTION_POINTERS* e) {
    const EXCEPTION_RECORD* r = e->ExceptionRecord;
    fprintf(stderr, "\nFAULT 0x%08lx (%s at %p) converting %s\n", (unsigned long)r->ExceptionCode,
            r->NumberParameters > 1 && r->ExceptionInformation[0] ? "write" : "read",
            r->NumberParameters > 1 ? (void*)r->ExceptionInformation[1] : NULL, gCase.c_str());
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(PictureConversion, NoWriteOutsideThePictureWhateverItsWidth) {
    LPTOP_LEVEL_EXCEPTION_FILTER savedFilter = SetUnhandledExceptionFilter(ReportFault);
    VideoInitLock();
    PictureAllocator savedAlloc = gPictureAlloc;
    PictureReleaser savedRelease = gPictureRelease;
    gPictureAlloc = GuardedAlloc;
    gPictureRelease = GuardedRelease;
    const AVPixelFormat formats[] = {
        AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUVA420P,
        AV_PIX_FMT_NV12,    AV_PIX_FMT_GRAY8,   AV_PIX_FMT_RGB24,   AV_PIX_FMT_RGBA,
        AV_PIX_FMT_YUYV422, AV_PIX_FMT_YUV420P10LE,
    };
    struct Layout {
        const char* name;
        bool twoThreads;  // the scaler's rows in two slices side by side; else one thread
        double turn;      // clockwise; a quarter turn converts into the turn picture first
        int heights[2];
        int widthStep;    // every width from 1 to 33, or every few (a threaded scaler is slow
                          // to make)
    } layouts[] = {
        {"one thread", false, 0, {1, 7}, 1},
        {"one thread, turned a quarter", false, 90, {3, 5}, 1},
        {"two threads", true, 0, {9, 33}, 4},
        {"two threads, turned half", true, 180, {17, 17}, 8},
    };
    EnterCriticalSection(&gVideo.decoderLock);  // as the video thread holds it
    gVideo.containerSar = gVideo.streamSar = AVRational{0, 1};
    VideoPicture picture = {};
    for (const Layout& layout : layouts)
        for (AVPixelFormat format : formats)
            for (int width = 1; width <= 33; width += layout.widthStep)
                for (int height : layout.heights) {
                    std::string name = std::string(layout.name) + ", " +
                                       av_get_pix_fmt_name(format) + " " + std::to_string(width) +
                                       "x" + std::to_string(height);
                    gCase = name;
                    AVFrame* frame = FlatPicture(format, width, height);
                    if (layout.turn != 0) {
                        AVFrameSideData* side = av_frame_new_side_data(
                            frame, AV_FRAME_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
                        av_display_rotation_set((int32_t*)side->data, layout.turn);
                    }
                    // A frame duration at which one thread would be given a bit more than its
                    // share at the rate ScalerThreads reckons with.
                    double frameDuration =
                        layout.twoThreads ? width * height * ScalerPixelCost(format) /
                                                (1.5 * kScalerPixelsPerSecond)
                                          : 0.04;
                    bool converted = ConvertPicture(frame, 1.0, frameDuration, &picture);
                    av_frame_free(&frame);
                    ASSERT_TRUE(converted) << name;
                    ASSERT_EQ(gVideo.scalerThreads, layout.twoThreads ? 2 : 1) << name;
                    bool sideways = layout.turn == 90;
                    ASSERT_EQ(picture.width, sideways ? height : width) << name;
                    EXPECT_EQ(picture.stride % kPictureRowAlign, 0) << name;
                    EXPECT_EQ(picture.info.bmiHeader.biWidth * 4, picture.stride) << name;
                    EXPECT_EQ(FlatProblem(&picture), "") << name;
                }
    FreePicture(&picture);
    FreePicture(&gVideo.turnPicture);
    LeaveCriticalSection(&gVideo.decoderLock);
    gPictureAlloc = savedAlloc;
    gPictureRelease = savedRelease;
    SetUnhandledExceptionFilter(savedFilter);
}

// Rows are aligned to 64 bytes, the paint told the width inside them.
TEST(PictureConversion, Strides) {
    struct Case {
        int width, stride;
    } cases[] = {{1, 64}, {16, 64}, {17, 128}, {30, 128}, {1920, 7680}, {3840, 15360}, {0, 0}, {-1, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(PictureStride(c.width), c.stride) << c.width;
}

// One scaler thread while one converts the pictures in a small part of their time (8-bit 4K at 60
// pictures a second included); more for 8K and for deeper components, which cost five times as
// much, at most as many as there are cores and never more than 8.
TEST(PictureConversion, ScalerThreads) {
    int cores = av_cpu_count();
    auto capped = [&](int n) { return n < cores ? (n < 8 ? n : 8) : (cores < 8 ? cores : 8); };
    const AVPixelFormat k8 = AV_PIX_FMT_YUV420P, k10 = AV_PIX_FMT_YUV420P10LE;
    struct Case {
        int64_t pixels;
        AVPixelFormat format;
        double frameDuration;
        int threads;
    } cases[] = {
        {640 * 360, k8, 1 / 30.0, 1},     {1920 * 1080, k8, 1 / 60.0, 1},
        {1920 * 1080, k8, 1 / 30.0, 1},   {3840 * 2160, k8, 1 / 30.0, 1},
        {3840 * 2160, k8, 1 / 60.0, 1},   {3840 * 2160, k8, 1 / 120.0, capped(2)},
        {7680 * 4320, k8, 1 / 30.0, capped(2)}, {7680 * 4320, k8, 1 / 60.0, capped(4)},
        {15360 * 8640, k8, 1 / 60.0, capped(14)}, {0, k8, 0.04, 1}, {1920 * 1080, k8, 0.0, 1},
        {3840 * 2160, k10, 1 / 60.0, capped(5)},  {3840 * 2160, k10, 1 / 30.0, capped(3)},
        {1920 * 1080, k10, 1 / 60.0, capped(2)},  {1920 * 1080, k10, 1 / 30.0, 1},
        {3840 * 2160, AV_PIX_FMT_P010LE, 1 / 60.0, capped(5)},
        {3840 * 2160, AV_PIX_FMT_YUV420P12LE, 1 / 60.0, capped(5)},
        {3840 * 2160, AV_PIX_FMT_NV12, 1 / 60.0, 1},
        {3840 * 2160, AV_PIX_FMT_NONE, 1 / 60.0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScalerThreads(c.pixels, c.format, c.frameDuration), c.threads)
            << c.pixels << " pixels of " << (av_get_pix_fmt_name(c.format) ? av_get_pix_fmt_name(c.format) : "none")
            << " every " << c.frameDuration << " s";
}
