// The area a host hands VisPaint, for the tests and the stress host.
#pragma once

#include <windows.h>
#include <stdint.h>

// A top-down 32-bit DIB section selected into a memory DC: what the host hands VisPaint.
struct DibArea {
    HDC dc;
    HBITMAP dib;
    uint32_t* pixels;  // 0x00RRGGBB, top row first
    int width, height;

    DibArea(int w, int h);
    ~DibArea();
    DibArea(const DibArea&) = delete;
    DibArea& operator=(const DibArea&) = delete;

    // Both flush GDI's queue first, so pixels drawn before the call are in place.
    void FillPixels(uint32_t rgb);
    uint32_t Pixel(int x, int y);
};
