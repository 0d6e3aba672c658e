/*
 * Builds the test drawing surface: a 32-bit DIB section with negative height, so row 0 is the top,
 * selected into a memory DC. FillPixels and Pixel reach its memory directly at y * width + x after
 * GdiFlush.
 */
#include "dib_area.h"

DibArea::DibArea(int w, int h) : width(w), height(h) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* p = NULL;
    dc = CreateCompatibleDC(NULL);
    dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &p, NULL, 0);
    pixels = (uint32_t*)p;
    SelectObject(dc, dib);
}

DibArea::~DibArea() {
    DeleteDC(dc);
    DeleteObject(dib);
}

void DibArea::FillPixels(uint32_t rgb) {
    GdiFlush();
    for (int i = 0; i < width * height; i++)
        pixels[i] = rgb;
}

uint32_t DibArea::Pixel(int x, int y) {
    GdiFlush();
    return pixels[y * width + x];
}
