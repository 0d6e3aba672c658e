// The converted pictures that the painting callback draws, and the conversion of a decoded
// picture into one: the scaler to 32-bit BGRA (in swscale's own threads for large pictures), the
// colour matrix and range, and the turn that a display matrix asks for.
//
// Rows: swscale writes a row in blocks of pixels (SIMD stores), past the picture's width when the
// width is no whole block, and its threads write rows side by side. Every row of a `VideoPicture`
// is therefore kPictureRowAlign bytes aligned, so the blocks land in the row's own padding and
// never in the next row or past the buffer; the bitmap header describes the wider rows and the
// painting callback takes the picture's width out of them.
//
// Owns: the pixels of each VideoPicture (made and freed here, through gPictureAlloc and
// gPictureRelease). Threads: only the video thread converts, with the decoder lock held (it
// guards the scaler, the target frame and the turn picture in VideoState); which picture it may
// convert into is decided under the video lock (video/video_state.h).
#pragma once

#include <windows.h>

#include <stddef.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

// Bytes every row of a picture is aligned to: swscale's widest store is 8 pixels; rows also start
// on a cache line.
static const int kPictureRowAlign = 64;

struct VideoPicture {
    unsigned char* pixels;  // stride x height bytes, top row first, each pixel blue, green, red, 0;
                            // NULL when there is none
    size_t bytes;           // allocated at pixels
    int width, height;      // of the picture as painted (after a turn)
    int stride;             // bytes per row: width x 4 rounded up to kPictureRowAlign
    BITMAPINFO info;        // top-down 32-bit DIB of stride / 4 x height pixels
    AVRational sar;         // sample aspect ratio of the painted pixels; 0:1 when unknown
    double time;            // presentation time in seconds on the session's clock
    LONG paintHolds;        // paints stretching this picture now; under the video lock
};

// Where picture pixels come from: zero-filled memory of the given size, or NULL. Replaceable so
// that tests can put each picture's end against an inaccessible page.
typedef void* (*PictureAllocator)(size_t bytes);
typedef void (*PictureReleaser)(void* pixels, size_t bytes);
extern PictureAllocator gPictureAlloc;  // calloc by default
extern PictureReleaser gPictureRelease;  // free by default

// Bytes per row of a picture of this width; 0 when the width is not positive or too large.
int PictureStride(int width);

// Makes picture hold width x height pixels: kept as they are when the size is the same, else made
// anew, zero-filled, with its bitmap header. The size is stored also when the memory can't be had
// (then pixels is NULL and the result false).
bool FitPicture(VideoPicture* picture, int width, int height);
void FreePicture(VideoPicture* picture);

// Converts frame into picture, upright, with its colours, time and aspect ratio; the caller holds
// the decoder lock, and no paint may hold the picture. frameDuration is the stream's (it decides
// the scaler's threads). False when nothing could be converted (no size, no memory, no scaler);
// the picture's time is set all the same.
bool ConvertPicture(const AVFrame* frame, double time, double frameDuration, VideoPicture* picture);

// What one swscale thread is given to convert per second, in pixels of 8-bit 4:2:0. One thread
// converted 4:2:0 to BGRA at about 3 billion pixels a second on an x86_64 core (a 4K picture in
// under 3 ms, measured under Wine on a shared 8-core machine); a 32-bit build is taken to reach
// half that. Given a fifth of it, one conversion takes at most about 40% of a picture's time on
// the 32-bit build. Below it more threads only cost: at 4K60 four threads converted no faster
// than one (median 2.65 ms either way) and took CPU from the decoder's threads.
static const double kScalerPixelsPerSecond = 600e6;

// What converting a pixel of the format costs against one of 8-bit 4:2:0: components deeper than
// 8 bits leave swscale's fast 8-bit paths, and a 4K 10-bit picture took 13.2-13.8 ms on one thread
// where an 8-bit one took 2.5-2.8 ms. 1 for an unknown format.
double ScalerPixelCost(int format);

// swscale threads for pictures of this many pixels of the format at this frame duration: one
// while one thread converts them in a small part of the frame's time, more for costlier ones
// (4K60 10-bit, 8K), at most 8 and the number of cores.
int ScalerThreads(int64_t pixels, int format, double frameDuration);
