#include "lyrics/lyrics_panel.h"

#include <string.h>

#include "engine/clock.h"
#include "engine/strutil.h"
#include "lyrics/lyrics_layout.h"
#include "lyrics/lyrics_settings.h"
#include "lyrics/lyrics_state.h"
#include "video/vis.h"

static const int kRowUnits = 512;   // 511 UTF-16 units of a line and the terminator
static const int kFaceUnits = 64;   // FontName's 63 bytes give at most 63 units
static const int kReadyState = 2;
static const UINT kRowFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;

// A UTF-8 character of one to three bytes gives one UTF-16 unit and one of four bytes gives two,
// so a prefix of this many bytes holds every unit that a row can show, and converts to no more
// units than it has bytes.
static const int kPrefixBytes = 3 * (kRowUnits - 1);

// -- the font cache; only the painting thread touches it (and the unload, after the last paint)
static HFONT lyricsFont;            // made last, or NULL
static char lyricsFontName[64];     // the FontName it was made from
static int lyricsFontSize = -1;     // the FontSize it was made from; -1: the first drawing makes it

// A line longer than its row shows the first 511 units, never half of a surrogate pair. Only a
// bounded prefix that ends before a character is converted, into scratch, and cut there: the
// paint's cost does not grow with the line, and converting the whole text straight into the row
// would fail outright when it does not fit.
static void ConvertRowText(const char* text, wchar_t* row, wchar_t* scratch) {
    size_t length = strnlen(text, kPrefixBytes);
    while (length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80)
        length--;
    int units = 0;
    if (length > 0)
        units = MultiByteToWideChar(CP_UTF8, 0, text, (int)length, scratch, kPrefixBytes);
    if (units > kRowUnits - 1) {
        units = kRowUnits - 1;
        if (IS_HIGH_SURROGATE(scratch[units - 1]))
            units--;
    }
    memcpy(row, scratch, (size_t)units * sizeof(wchar_t));
    row[units] = L'\0';
}

static HFONT CreateLyricsFont(int fontSize, const wchar_t* face) {
    return CreateFontW(-fontSize, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, 0, face);
}

// A font that can't be made is not tried again until FontName or FontSize changes.
static void RemakeFont(int fontSize) {
    CopyBounded(lyricsFontName, sizeof(lyricsFontName), LyricsSettings.FontName);
    lyricsFontSize = fontSize;
    if (lyricsFont)
        DeleteObject(lyricsFont);
    wchar_t face[kFaceUnits];
    if (MultiByteToWideChar(CP_UTF8, 0, lyricsFontName, -1, face, kFaceUnits) <= 0)
        face[0] = L'\0';
    lyricsFont = CreateLyricsFont(fontSize, face);
    if (!lyricsFont)
        lyricsFont = CreateLyricsFont(fontSize, L"Tahoma");
}

int DrawLyrics(HDC dc, int width, int height) {
    double now = ClockNow();
    int fontSize = LyricsSettings.FontSize;
    int lineHeight = fontSize + 6;
    int visible = LyricsRowCount(height, fontSize);
    double target = now - LyricsSettings.OffsetTenths * 0.1;

    wchar_t rows[kLyricsMaxRows][kRowUnits];
    wchar_t scratch[kPrefixBytes];
    int rowsWithText, activeRow;

    EnterCriticalSection(&gLyricsLock);
    int count = LyricsState.lineCount;
    if (LyricsState.state != kReadyState || count <= 0) {
        LeaveCriticalSection(&gLyricsLock);
        return 0;
    }
    const LyricLine* lines = LyricsState.lines;
    // Before the first line's time the first line counts as active.
    int current = 0;
    for (int i = 0; i < count; i++)
        if (lines[i].time <= target)
            current = i;
    int first = LyricsFirstLine(current, visible);
    activeRow = current - first;
    rowsWithText = count - first < visible ? count - first : visible;
    for (int r = 0; r < rowsWithText; r++)
        ConvertRowText(lines[first + r].text, rows[r], scratch);
    LeaveCriticalSection(&gLyricsLock);

    if (fontSize != lyricsFontSize || strcmp(LyricsSettings.FontName, lyricsFontName) != 0)
        RemakeFont(fontSize);

    COLORREF active = LyricsSettings.CurColor;
    COLORREF inactive = LyricsInactiveColour(VisColors[0], VisColors[1]);

    // Without a font the selection does nothing and the dc's own font draws.
    HGDIOBJ previousFont = SelectObject(dc, lyricsFont);
    HGDIOBJ previousPen = SelectObject(dc, GetStockObject(NULL_PEN));
    HGDIOBJ previousBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    for (int r = 0; r < rowsWithText; r++) {
        int y = r * lineHeight;
        RECT rect = {0, y, width, y + lineHeight};
        SetTextColor(dc, r == activeRow ? active : inactive);
        SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, rows[r], -1, &rect, kRowFormat);
    }
    SelectObject(dc, previousFont);
    SelectObject(dc, previousPen);
    SelectObject(dc, previousBrush);
    return 1;
}

void ReleaseLyricsFont(void) {
    if (lyricsFont)
        DeleteObject(lyricsFont);
    lyricsFont = NULL;
    lyricsFontName[0] = '\0';
    lyricsFontSize = -1;
}

HFONT CurrentLyricsFont(void) {
    return lyricsFont;
}
