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

// Takes the video lock for the painting callback and notes how long it waited for it: a paint
// that waits is a picture drawn late.
static void LockForPaint(void) {
    LARGE_INTEGER from, to;
    QueryPerformanceCounter(&from);
    EnterCriticalSection(&gVideo.lock);
    QueryPerformanceCounter(&to);
    TimingNotePaintWait(&gVideo.timing, CounterMilliseconds(&from, &to));
}

BOOL WINAPI VisPaint(HDC dc, int width, int height, DWORD unused) {
    (void)unused;
    LogFlushStaleRepeats();
    RECT area = {0, 0, width, height};

    // Without the status table the host counts as always playing. Only here is the host asked,
    // so this is where the clock learns to stand still and to run on.
    bool playing = !gHostStatus || gHostStatus->IsPlaying();
    ClockSetRunning(playing);
    if (!playing) {
        LockForPaint();
        LONG painted = gVideo.notPlayingPainted;
        gVideo.notPlayingPainted = 1;
        LeaveCriticalSection(&gVideo.lock);
        if (painted)
            return 0;
        FillBlack(dc, &area);
        return 1;
    }

    LockForPaint();
    if (gVideo.resyncPending) {
        LeaveCriticalSection(&gVideo.lock);
        FillBlack(dc, &area);
        return 1;
    }
    // The black paint of the pause covered the picture; the clock stood still, so the shown
    // picture is still the one due: draw it again.
    if (gVideo.notPlayingPainted && gVideo.shown && gVideo.decoder)
        gVideo.newPicture = 1;
    gVideo.notPlayingPainted = 0;

    VideoPicture* picture = gVideo.shown;
    if (!picture || !gVideo.bitmap || gVideo.bitmapWidth <= 0 || !gVideo.decoder) {
        LeaveCriticalSection(&gVideo.lock);
        HBRUSH fill = CreateSolidBrush(VisColors[0]);
        FillRect(dc, &area, fill);
        DeleteObject(fill);
        DrawLyrics(dc, width, height);
        return 1;
    }
    if (!gVideo.newPicture) {
        LeaveCriticalSection(&gVideo.lock);
        return 0;
    }
    // The picture is held while it is stretched outside the lock: the video thread converts
    // into none that a paint holds, and swaps only which one is shown.
    gVideo.newPicture = 0;
    picture->paintHolds++;
    LeaveCriticalSection(&gVideo.lock);

    FillBlack(dc, &area);
    if (picture->width > 0 && picture->height > 0 && picture->pixels) {
        LetterboxRect to = Letterbox(width, height, picture->width, picture->height,
                                     picture->sar.num, picture->sar.den, 0, 1);
        int previousMode = SetStretchBltMode(dc, HALFTONE);
        // The rows are wider than the picture (video/picture.h): its width is taken out of them.
        StretchDIBits(dc, to.x, to.y, to.width, to.height, 0, 0, picture->width, picture->height,
                      picture->pixels, &picture->info, DIB_RGB_COLORS, SRCCOPY);
        SetStretchBltMode(dc, previousMode);
    }

    LockForPaint();
    picture->paintHolds--;
    LeaveCriticalSection(&gVideo.lock);
    return 1;
}
