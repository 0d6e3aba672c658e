#include "video/vis.h"

#include "engine/clock.h"
#include "engine/log.h"
#include "lyrics/lyrics_panel.h"
#include "plugin/host_api.h"
#include "video/letterbox.h"
#include "video/video_state.h"
#include "video/video_thread.h"

DWORD VisColors[3];

BOOL WINAPI VisOpen(DWORD* colors) {
    LogLine("vis: open");
    if (colors) {
        VisColors[0] = colors[0];
        VisColors[1] = colors[1];
        VisColors[2] = colors[2];
    }
    StartVideoThread();
    EnterCriticalSection(&gVideo.lock);
    gVideo.notPlayingPainted = 0;
    LeaveCriticalSection(&gVideo.lock);
    return 1;
}

void WINAPI VisClose(void) {
    LogLine("vis: close");
}

void WINAPI VisGetSize(HWND unused, SIZE* size) {
    (void)unused;
    if (!size)
        return;
    LONG width = gVideo.bitmapWidth, height = gVideo.bitmapHeight;
    size->cx = width != 0 ? width : 640;
    size->cy = height != 0 ? height : 480;
}

BOOL WINAPI VisRenderBuffer(DWORD a, DWORD b, DWORD c, DWORD d) {
    (void)a;
    (void)b;
    (void)c;
    (void)d;
    return 0;
}

static void FillBlack(HDC dc, const RECT* area) {
    FillRect(dc, area, (HBRUSH)GetStockObject(BLACK_BRUSH));
}

BOOL WINAPI VisPaint(HDC dc, int width, int height, DWORD unused) {
    (void)unused;
    RECT area = {0, 0, width, height};

    // Without the status table the host counts as always playing. Only here is the host asked,
    // so this is where the clock learns to stand still and to run on.
    bool playing = !gHostStatus || gHostStatus->IsPlaying();
    ClockSetRunning(playing);
    if (!playing) {
        EnterCriticalSection(&gVideo.lock);
        LONG painted = gVideo.notPlayingPainted;
        gVideo.notPlayingPainted = 1;
        LeaveCriticalSection(&gVideo.lock);
        if (painted)
            return 0;
        FillBlack(dc, &area);
        return 1;
    }

    EnterCriticalSection(&gVideo.lock);
    LONG resync = gVideo.resyncPending;
    LeaveCriticalSection(&gVideo.lock);
    if (resync) {
        FillBlack(dc, &area);
        return 1;
    }

    EnterCriticalSection(&gVideo.lock);
    // The black paint of the pause covered the picture; the clock stood still, so the picture
    // in the bitmap is still the one due: draw it again.
    if (gVideo.notPlayingPainted && gVideo.bitmap && gVideo.decoder)
        gVideo.newPicture = 1;
    gVideo.notPlayingPainted = 0;
    LeaveCriticalSection(&gVideo.lock);

    // Whole-word reads without the lock: they only choose the path; the video path below reads
    // the bitmap itself under the lock.
    if (!gVideo.bitmap || gVideo.bitmapWidth <= 0 || !gVideo.decoder) {
        HBRUSH fill = CreateSolidBrush(VisColors[0]);
        FillRect(dc, &area, fill);
        DeleteObject(fill);
        DrawLyrics(dc, width, height);
        return 1;
    }

    EnterCriticalSection(&gVideo.lock);
    if (!gVideo.newPicture) {
        LeaveCriticalSection(&gVideo.lock);
        return 0;
    }
    FillBlack(dc, &area);
    int pictureWidth = gVideo.bitmapWidth, pictureHeight = gVideo.bitmapHeight;
    if (pictureWidth > 0 && pictureHeight > 0 && gVideo.bitmap) {
        LetterboxRect to = Letterbox(width, height, pictureWidth, pictureHeight,
                                     gVideo.shownSar.num, gVideo.shownSar.den, 0, 1);
        int previousMode = SetStretchBltMode(dc, HALFTONE);
        StretchDIBits(dc, to.x, to.y, to.width, to.height, 0, 0, pictureWidth, pictureHeight,
                      gVideo.bitmap, &gVideo.bitmapInfo, DIB_RGB_COLORS, SRCCOPY);
        SetStretchBltMode(dc, previousMode);
    }
    gVideo.newPicture = 0;
    LeaveCriticalSection(&gVideo.lock);
    return 1;
}
