// The visualisation the plug-in registers with the host: slots 25 to 29 of the plug-in table.
// The host calls these on its own threads, beside the video thread and the decode callback.
//
// VisPaint draws the shown picture of `VideoState` letterboxed on black, once per picture, black
// once while the host is not playing, black while a seek resynchronises, and without video the
// lyrics panel on a fill of colour 0. It holds the video lock only to read the flags and to take
// the shown picture (marked as held by a paint, and `newPicture` cleared); the stretch runs with
// no lock held, and the video thread converts into no picture that a paint holds, so painting
// never waits for decoding or conversion and the thread never waits for a paint. How long it
// waited for the lock goes into the timing figures. The host's is-playing query and DrawLyrics are
// called with no lock held. Its answer also stops and restarts the playback clock, and after a
// pause the picture under the black is drawn again.
#pragma once

#include <windows.h>

// The host's three visualisation colours (COLORREF 0x00BBGGRR) from the last VisOpen that gave
// them; all 0 before. Written only by VisOpen, read without a lock (colour 0 here, colours 0 and
// 1 by the lyrics panel).
extern DWORD VisColors[3];

BOOL WINAPI VisOpen(DWORD* colors);
void WINAPI VisClose(void);
// Size of the last shown picture; 640 x 480 before the first. A NULL size is ignored.
void WINAPI VisGetSize(HWND unused, SIZE* size);
BOOL WINAPI VisRenderBuffer(DWORD a, DWORD b, DWORD c, DWORD d);
// 1 when it painted the area, 0 when it left it untouched.
BOOL WINAPI VisPaint(HDC dc, int width, int height, DWORD unused);
