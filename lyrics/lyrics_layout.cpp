/*
 * Pure arithmetic for the lyrics panel: the row count, the window start and the inactive text
 * colour.
 */
#include "lyrics/lyrics_layout.h"

static const int kMinRows = 3;

int LyricsRowCount(int height, int fontSize) {
    // Height 200 at font size 14 gives 200 / 20 = 10 rows.
    int rows = height / (fontSize + 6);
    if (rows > kLyricsMaxRows)
        rows = kLyricsMaxRows;
    if (rows < kMinRows)
        rows = kMinRows;
    return rows;
}

int LyricsFirstLine(int current, int rows) {
    int first = current - rows / 2;
    return first < 0 ? 0 : first;
}

static uint32_t MixByte(uint32_t colour0, uint32_t colour1, int k) {
    int a = (int)((colour0 >> (8 * k)) & 0xFF);
    int b = (int)((colour1 >> (8 * k)) & 0xFF);
    // Bytes 10 and 15 mix to 10 + 5 / 2 = 12.
    return (uint32_t)(a + (b - a) / 2);
}

uint32_t LyricsInactiveColour(uint32_t colour0, uint32_t colour1) {
    return MixByte(colour0, colour1, 2) | MixByte(colour0, colour1, 1) << 8 |
           MixByte(colour0, colour1, 0) << 16;
}
