// The lyrics panel's arithmetic: how many rows it lays out, which line opens the window of rows,
// and the colour of the lines that are not active. Pure functions on standard types, so they also
// build natively. No shared state.
#pragma once

#include <stdint.h>

// The most rows the panel lays out, and so the most lines that one paint copies.
const int kLyricsMaxRows = 12;

// Rows of fontSize + 6 pixels for an area `height` pixels high: as many as fit, at least 3 (laid
// out even when the area is lower) and at most 12 (the rest of a taller area stays empty).
// fontSize is the setting's 8 to 72.
int LyricsRowCount(int height, int fontSize);

// The line in the top row when line `current` is active: the active line sits in the middle row
// once enough lines lie above it. The window is not pulled back at the end of the lyrics, so rows
// after the last line stay empty.
int LyricsFirstLine(int current, int rows);

// The inactive lines' colour, halfway between the host's visualisation colours 0 and 1: byte k of
// each mixed as a + (b - a) / 2 (truncated toward zero, so an odd step ends nearer colour 0). The
// result swaps bytes 0 and 2: the mix of byte 0 goes into byte 2 and the other way round. Byte 3
// is ignored and comes out 0.
uint32_t LyricsInactiveColour(uint32_t colour0, uint32_t colour1);
