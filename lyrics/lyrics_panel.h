// The lyrics panel: for a track without video, the lines of `LyricsState` around the one that the
// playback clock has reached, drawn into the host's visualisation area over the fill that VisPaint
// leaves there. Runs only on the host's thread that paints the visualisation.
//
// Locks: DrawLyrics reads the clock first (ClockNow takes and releases the video lock), then holds
// gLyricsLock only to pick the lines and copy their texts into its own row buffers; it draws with
// no lock held and keeps no pointer into the lines. Settings and VisColors are read without a lock.
//
// It owns one cached font, made from FontName and FontSize at the first drawing and again only
// when either has changed since. The cache has no lock: the painting thread alone uses it, and the
// unload path releases it when no paint can run any more.
#pragma once

#include <windows.h>

// Draws rows of FontSize + 6 pixels from the top of the area (its top left corner at (0, 0)),
// each line centred on its row, the active one in CurColor and the others in the mix of
// visualisation colours 0 and 1; what it does not draw keeps the area's fill. Selects its font,
// the null pen and the null brush for the drawing and puts the previous ones back; the text colour
// and background mode stay as it set them. Returns 1 when it drew, 0 when there were no ready
// lines, and then it made no call on dc at all.
int DrawLyrics(HDC dc, int width, int height);

// Deletes the cached font and forgets what it was made from, so the next drawing makes it anew.
// Called when the plug-in is unloaded.
void ReleaseLyricsFont(void);

// The cached font, NULL before the first drawing; the panel keeps ownership. For tests.
HFONT CurrentLyricsFont(void);
