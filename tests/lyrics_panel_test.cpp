// The lyrics panel drawn for real: DrawLyrics paints into a 32-bit DIB section selected into a
// memory DC that holds colour 0 as VisPaint leaves it, with a clock that stands still, and the
// test reads the rows back.
//
// Line i reads "I I ... I" with i + 1 strokes, so the number of separate runs of inked columns
// across a row tells which line the row shows. Wine anti-aliases text, so colours are judged by
// pixels of exactly the text colour, which the cores of the strokes get at the sizes used here
// (18 pixels), never by every inked pixel.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/clock.h"
#include "engine/strutil.h"
#include "lyrics/lyrics_layout.h"
#include "lyrics/lyrics_panel.h"
#include "lyrics/lyrics_settings.h"
#include "lyrics/lyrics_state.h"
#include "plugin/host_api.h"
#include "test_support.h"
#include "video/video_state.h"
#include "video/vis.h"

static const COLORREF kActive = 0x0000FF88;
static const DWORD kColour0 = 0x102030, kColour1 = 0x304050;
static const COLORREF kMixed = 0x403020;  // the inactive colour of kColour0 and kColour1

// The clock stands still: ClockNow gives exactly what ClockSet was given.
static DWORD WINAPI FrozenTick(void) {
    return 123456;
}

// A DIB pixel (0x00RRGGBB) of a COLORREF (0x00BBGGRR).
static uint32_t PixelOf(COLORREF c) {
    return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
}

struct Area : DibArea {
    Area(int w, int h) : DibArea(w, h) {}
    // As VisPaint's solid brush of colour 0 leaves it.
    void Fill(DWORD colour0) { FillPixels(PixelOf(colour0 & 0xFFFFFF)); }
};

// What a horizontal band of the area shows.
struct Band {
    int inkRuns = 0;          // separate runs of columns holding any pixel other than the fill
    int inkPixels = 0;
    int activePixels = 0;     // pixels of exactly the active colour
    int inactivePixels = 0;   // pixels of exactly the inactive colour
    int leftmostInk = -1, rightmostInk = -1;  // columns
};

static Band Scan(Area& area, int top, int bottom, DWORD fill, COLORREF active, COLORREF inactive) {
    GdiFlush();
    Band band;
    bool inRun = false;
    if (bottom > area.height)
        bottom = area.height;
    for (int x = 0; x < area.width; x++) {
        bool ink = false;
        for (int y = top; y < bottom; y++) {
            uint32_t p = area.pixels[y * area.width + x];
            if (p == PixelOf(fill & 0xFFFFFF))
                continue;
            ink = true;
            band.inkPixels++;
            band.activePixels += p == PixelOf(active);
            band.inactivePixels += p == PixelOf(inactive);
        }
        if (ink && !inRun)
            band.inkRuns++;
        if (ink) {
            if (band.leftmostInk < 0)
                band.leftmostInk = x;
            band.rightmostInk = x;
        }
        inRun = ink;
    }
    return band;
}

static std::string Strokes(int count) {
    std::string text;
    for (int i = 0; i < count; i++)
        text += i ? " I" : "I";
    return text;
}

// Installs lines as the parser would leave them: heap array, heap texts, state ready.
static void InstallLines(const std::vector<std::pair<double, std::string>>& lines) {
    LyricLine* array = (LyricLine*)calloc(lines.size(), sizeof(LyricLine));
    for (size_t i = 0; i < lines.size(); i++) {
        array[i].time = lines[i].first;
        array[i].text = DupString(lines[i].second.c_str());
    }
    EnterCriticalSection(&gLyricsLock);
    FreeLyricLines(LyricsState.lines, LyricsState.lineCount);
    LyricsState.lines = array;
    LyricsState.lineCount = (int)lines.size();
    LyricsState.state = 2;
    LeaveCriticalSection(&gLyricsLock);
}

// Line i at times[i], reading Strokes(i + 1).
static void InstallStrokeLines(const std::vector<double>& times) {
    std::vector<std::pair<double, std::string>> lines;
    for (size_t i = 0; i < times.size(); i++)
        lines.push_back({times[i], Strokes((int)i + 1)});
    InstallLines(lines);
}

static void DropLines(int state) {
    EnterCriticalSection(&gLyricsLock);
    FreeLyricLines(LyricsState.lines, LyricsState.lineCount);
    LyricsState.lines = NULL;
    LyricsState.lineCount = 0;
    LyricsState.state = state;
    LeaveCriticalSection(&gLyricsLock);
}

// Lines at 10 s, 20 s, ... 200 s.
static std::vector<double> TwentyLines(void) {
    std::vector<double> times;
    for (int i = 0; i < 20; i++)
        times.push_back(10.0 * (i + 1));
    return times;
}

class LyricsPanel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        VideoInitLock();
        InitializeCriticalSection(&gLyricsLock);
        gTickSource = FrozenTick;
    }
    void SetUp() override {
        LyricsSettings = DefaultLyricsSettings;
        CopyBounded(LyricsSettings.FontName, sizeof(LyricsSettings.FontName), "Tahoma");
        LyricsSettings.FontSize = 18;
        LyricsSettings.OffsetTenths = 0;
        LyricsSettings.CurColor = kActive;
        VisColors[0] = kColour0;
        VisColors[1] = kColour1;
        ReleaseLyricsFont();
    }
    void TearDown() override { DropLines(0); }
};

TEST(LyricsLayout, RowsAndWindow) {
    struct Rows {
        int height, fontSize, rows;
    } rows[] = {
        {100, 18, 4}, {20, 18, 3},   {1000, 18, 12}, {95, 18, 3},  {96, 18, 4},
        {0, 18, 3},   {-50, 18, 3},  {288, 18, 12},  {311, 18, 12}, {70, 8, 5},
        {935, 72, 11}, {936, 72, 12},
    };
    for (const Rows& c : rows)
        EXPECT_EQ(LyricsRowCount(c.height, c.fontSize), c.rows)
            << c.height << " pixels high, FontSize " << c.fontSize;

    struct Window {
        int current, rows, first;
    } windows[] = {
        {0, 7, 0}, {1, 7, 0}, {3, 7, 0}, {4, 7, 1}, {10, 7, 7}, {19, 7, 16},
        {10, 4, 8}, {10, 3, 9}, {10, 12, 4}, {5, 12, 0}, {6, 12, 0}, {7, 12, 1},
    };
    for (const Window& c : windows)
        EXPECT_EQ(LyricsFirstLine(c.current, c.rows), c.first)
            << "line " << c.current << " active in " << c.rows << " rows";
}

TEST_F(LyricsPanel, NothingReadyDrawsNothing) {
    struct Case {
        const char* name;
        int state;
        bool withLines;
    } cases[] = {
        {"no lyrics", 0, false},
        {"fetching", 1, false},
        {"ready without lines", 2, false},
        {"not ready, whatever the line count", 1, true},
    };
    for (const Case& c : cases) {
        DropLines(0);
        if (c.withLines)
            InstallStrokeLines({10, 20, 30});
        EnterCriticalSection(&gLyricsLock);
        LyricsState.state = c.state;
        LeaveCriticalSection(&gLyricsLock);
        ClockSet(15);

        Area area(300, 100);
        area.Fill(kColour0);
        SetTextColor(area.dc, 0x123456);
        HGDIOBJ font = GetCurrentObject(area.dc, OBJ_FONT);
        EXPECT_EQ(DrawLyrics(area.dc, area.width, area.height), 0) << c.name;
        EXPECT_EQ(Scan(area, 0, area.height, kColour0, kActive, kMixed).inkPixels, 0) << c.name;
        EXPECT_EQ(GetTextColor(area.dc), (COLORREF)0x123456) << c.name << ": the dc is untouched";
        EXPECT_EQ(GetBkMode(area.dc), OPAQUE) << c.name;
        EXPECT_EQ(GetCurrentObject(area.dc, OBJ_FONT), font) << c.name;
        EXPECT_EQ(CurrentLyricsFont(), (HFONT)NULL) << c.name << ": no font made for nothing";
    }
}

// Which line each row shows and which row is active, for the area's height, the offset and the
// clock. Rows from rowsWithText on, and everything below them, stay as filled.
TEST_F(LyricsPanel, WindowOfRows) {
    const std::vector<double> three = {10, 20, 30};
    struct Case {
        const char* name;
        std::vector<double> times;
        int height;
        int offsetTenths;
        double now;
        int rowsWithText, firstLine, activeRow;
    } cases[] = {
        {"20 lines, 7 rows, line 10 active", TwentyLines(), 170, 0, 115, 7, 7, 3},
        {"20 lines, 7 rows, line 1 active", TwentyLines(), 170, 0, 25, 7, 0, 1},
        {"20 lines, 7 rows, line 19 active", TwentyLines(), 170, 0, 205, 4, 16, 3},
        {"before the first line", TwentyLines(), 170, 0, 5, 7, 0, 0},
        {"100 pixels high: 4 rows", TwentyLines(), 100, 0, 115, 4, 8, 2},
        {"20 pixels high: still 3 rows", TwentyLines(), 20, 0, 115, 3, 9, 1},
        {"1000 pixels high: 12 rows", TwentyLines(), 1000, 0, 115, 12, 4, 6},
        {"5 s, before line 0", three, 170, 0, 5, 3, 0, 0},
        {"20 s exactly reaches line 1", three, 170, 0, 20, 3, 0, 1},
        {"35 s", three, 170, 0, 35, 3, 0, 2},
        {"offset +5 s, 24.9 s", three, 170, 50, 24.9, 3, 0, 0},
        {"offset +5 s, 25.1 s", three, 170, 50, 25.1, 3, 0, 1},
        {"offset -5 s, 14.9 s", three, 170, -50, 14.9, 3, 0, 0},
        {"offset -5 s, 15.1 s", three, 170, -50, 15.1, 3, 0, 1},
        {"equal times, just before", {10, 20, 20, 30}, 170, 0, 19.99, 4, 0, 0},
        {"equal times reached: the second is active", {10, 20, 20, 30}, 170, 0, 20, 4, 0, 2},
    };
    const int lineHeight = 24;
    for (const Case& c : cases) {
        InstallStrokeLines(c.times);
        LyricsSettings.OffsetTenths = c.offsetTenths;
        ClockSet(c.now);
        // Taller than the height passed, so rows laid out below a low area can be seen too.
        Area area(400, c.height > 13 * lineHeight ? c.height : 13 * lineHeight);
        area.Fill(kColour0);
        ASSERT_EQ(DrawLyrics(area.dc, area.width, c.height), 1) << c.name;

        for (int r = 0; r * lineHeight < area.height; r++) {
            Band band = Scan(area, r * lineHeight, (r + 1) * lineHeight, kColour0, kActive, kMixed);
            std::string where = std::string(c.name) + ", row " + std::to_string(r);
            if (r >= c.rowsWithText) {
                EXPECT_EQ(band.inkPixels, 0) << where << ": stays as filled";
                continue;
            }
            EXPECT_EQ(band.inkRuns, c.firstLine + r + 1) << where << ": shows the wrong line";
            if (r == c.activeRow) {
                EXPECT_GT(band.activePixels, 0) << where << ": the active row";
                EXPECT_EQ(band.inactivePixels, 0) << where << ": the active row";
            } else {
                EXPECT_GT(band.inactivePixels, 0) << where;
                EXPECT_EQ(band.activePixels, 0) << where;
            }
        }
    }
}

// The inactive colour as drawn: the host's colours 0 and 1 mixed byte by byte, bytes 0 and 2
// swapped; the active row keeps CurColor as it is.
TEST_F(LyricsPanel, Colours) {
    struct Case {
        const char* name;
        DWORD colour0, colour1;
        COLORREF active;
        COLORREF inactive;
    } cases[] = {
        {"halfway, bytes 0 and 2 swapped", 0x102030, 0x304050, kActive, 0x403020},
        {"byte 3 of the host's colours ignored", 0x102030, 0xFF304050, kActive, 0x403020},
        {"0xFF against 0x00 mixes to 0x80", 0x0000FF, 0x000000, kActive, 0x800000},
        {"0x00 against 0xFF mixes to 0x7F", 0x000000, 0x0000FF, kActive, 0x7F0000},
        {"0x00 against 0xFF in byte 2", 0x000000, 0xFF0000, 0x00FFFFFF, 0x00007F},
        {"no colours from the host yet: black, invisible on the fill", 0, 0, kActive, 0},
    };
    InstallStrokeLines({10, 20, 30});
    ClockSet(20);  // line 1 active
    for (const Case& c : cases) {
        VisColors[0] = c.colour0;
        VisColors[1] = c.colour1;
        LyricsSettings.CurColor = c.active;
        Area area(300, 100);
        area.Fill(c.colour0);
        ASSERT_EQ(DrawLyrics(area.dc, area.width, area.height), 1) << c.name;
        bool invisible = PixelOf(c.inactive) == PixelOf(c.colour0 & 0xFFFFFF);
        for (int r = 0; r < 3; r++) {
            Band band = Scan(area, r * 24, (r + 1) * 24, c.colour0, c.active, c.inactive);
            std::string where = std::string(c.name) + ", row " + std::to_string(r);
            if (r == 1) {
                EXPECT_GT(band.activePixels, 0) << where;
                EXPECT_EQ(band.inactivePixels, 0) << where;
            } else if (invisible) {
                EXPECT_EQ(band.inkPixels, 0) << where;
            } else {
                EXPECT_GT(band.inactivePixels, 0) << where;
                EXPECT_EQ(band.activePixels, 0) << where;
            }
        }
    }
}

// The font is made at the first drawing and again only when FontName or FontSize changed since.
TEST_F(LyricsPanel, FontRemadeOnlyWhenNameOrSizeChanges) {
    const char* kSimSunInUtf8 = "\xE5\xAE\x8B\xE4\xBD\x93";
    struct Step {
        const char* name;
        const char* fontName;
        int fontSize;
        bool remade;
        const wchar_t* face;  // of the font in use after the step
    } steps[] = {
        {"first drawing", "Tahoma", 18, true, L"Tahoma"},
        {"unchanged", "Tahoma", 18, false, L"Tahoma"},
        {"size only", "Tahoma", 20, true, L"Tahoma"},
        {"unchanged again", "Tahoma", 20, false, L"Tahoma"},
        {"name only", "Courier New", 20, true, L"Courier New"},
        {"name differing in case only", "courier new", 20, true, L"courier new"},
        {"name in UTF-8", kSimSunInUtf8, 20, true, L"\x5B8B\x4F53"},
        {"back to the first", "Tahoma", 18, true, L"Tahoma"},
    };
    InstallStrokeLines({10, 20, 30});
    ClockSet(20);
    HFONT before = NULL;
    for (const Step& s : steps) {
        CopyBounded(LyricsSettings.FontName, sizeof(LyricsSettings.FontName), s.fontName);
        LyricsSettings.FontSize = s.fontSize;
        Area area(300, 100);
        area.Fill(kColour0);
        HGDIOBJ dcFont = GetCurrentObject(area.dc, OBJ_FONT);
        ASSERT_EQ(DrawLyrics(area.dc, area.width, area.height), 1) << s.name;
        EXPECT_EQ(GetCurrentObject(area.dc, OBJ_FONT), dcFont) << s.name << ": dc's font put back";
        EXPECT_EQ(GetCurrentObject(area.dc, OBJ_PEN), GetStockObject(BLACK_PEN)) << s.name;
        EXPECT_EQ(GetCurrentObject(area.dc, OBJ_BRUSH), GetStockObject(WHITE_BRUSH)) << s.name;

        HFONT font = CurrentLyricsFont();
        ASSERT_NE(font, (HFONT)NULL) << s.name;
        if (!s.remade) {
            EXPECT_EQ(font, before) << s.name << ": reused";
        } else {
            EXPECT_NE(font, before) << s.name << ": remade";
            if (before) {
                EXPECT_EQ(GetObjectType(before), 0u) << s.name << ": the previous font is deleted";
            }
        }
        LOGFONTW made = {};
        ASSERT_EQ(GetObjectW(font, sizeof(made), &made), (int)sizeof(made)) << s.name;
        EXPECT_EQ(made.lfHeight, -s.fontSize) << s.name;
        EXPECT_EQ(made.lfWeight, FW_NORMAL) << s.name;
        EXPECT_EQ(made.lfCharSet, DEFAULT_CHARSET) << s.name;
        EXPECT_EQ(made.lfQuality, DEFAULT_QUALITY) << s.name;
        EXPECT_EQ(std::wstring(made.lfFaceName), std::wstring(s.face)) << s.name;
        before = font;
    }
    ReleaseLyricsFont();
    EXPECT_EQ(GetObjectType(before), 0u) << "released";
    EXPECT_EQ(CurrentLyricsFont(), (HFONT)NULL);
}

// A line longer than a row's 511 UTF-16 units shows its first 511, never half a surrogate pair.
// Drawn small in a wide area, so that every stroke of the kept text lands inside it.
TEST_F(LyricsPanel, LongLinesShowWhatFits) {
    const std::string kDash = "\xE2\x80\x93";            // U+2013: three bytes, one unit
    const std::string kBoldI = "\xF0\x9D\x90\x88";       // U+1D408: four bytes, a surrogate pair
    auto repeat = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; i++)
            text += piece;
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        int strokes;  // runs of ink expected across the row
    } cases[] = {
        {"511 units fit whole", Strokes(256), 256},
        {"513 units: the last stroke is cut", Strokes(257), 256},
        {"699 units", Strokes(350), 256},
        {"three-byte characters, 1600 bytes", repeat(kDash + " ", 400), 256},
        {"a surrogate pair across the cut is left out whole",
         repeat("I ", 255) + kBoldI + " I I I", 255},
    };
    LyricsSettings.FontSize = 8;
    for (const Case& c : cases) {
        InstallLines({{1, c.text}});
        ClockSet(2);
        Area area(4000, 14);
        area.Fill(kColour0);
        ASSERT_EQ(DrawLyrics(area.dc, area.width, 42), 1) << c.name;
        Band band = Scan(area, 0, area.height, kColour0, kActive, kMixed);
        EXPECT_EQ(band.inkRuns, c.strokes) << c.name;
        EXPECT_GT(band.leftmostInk, 0) << c.name << ": the kept text must fit to be counted";
        EXPECT_LT(band.rightmostInk, area.width - 1) << c.name;
    }
}

struct PaintJob {
    Area* area;
    int result;
};

static DWORD WINAPI PaintOnThread(void* p) {
    PaintJob* job = (PaintJob*)p;
    job->result = DrawLyrics(job->area->dc, job->area->width, job->area->height);
    return 0;
}

// A fetch thread holds the lyrics lock through its parse; a paint waits for it.
TEST_F(LyricsPanel, WaitsForTheLyricsLock) {
    InstallStrokeLines({10, 20, 30});
    ClockSet(20);
    Area area(300, 100);
    area.Fill(kColour0);
    PaintJob paint = {&area, -1};
    EnterCriticalSection(&gLyricsLock);
    HANDLE thread = CreateThread(NULL, 0, PaintOnThread, &paint, 0, NULL);
    ASSERT_NE(thread, (HANDLE)NULL);
    EXPECT_EQ(WaitForSingleObject(thread, 300), (DWORD)WAIT_TIMEOUT) << "painted under a held lock";
    LeaveCriticalSection(&gLyricsLock);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(paint.result, 1);
    EXPECT_GT(Scan(area, 24, 48, kColour0, kActive, kMixed).activePixels, 0);
}

// The real caller: VisPaint without video fills colour 0 and the panel draws on it.
TEST_F(LyricsPanel, DrawnByVisPaintWithoutVideo) {
    gHostStatus = NULL;
    gVideo.bitmap = NULL;
    gVideo.decoder = NULL;
    gVideo.resyncPending = 0;
    InstallStrokeLines({10, 20, 30});
    ClockSet(20);
    Area area(300, 100);
    area.Fill(0xABCDEF);
    EXPECT_EQ(VisPaint(area.dc, area.width, area.height, 0), 1);
    for (int r = 0; r < 3; r++) {
        Band band = Scan(area, r * 24, (r + 1) * 24, kColour0, kActive, kMixed);
        EXPECT_EQ(band.inkRuns, r + 1) << "row " << r;
        EXPECT_GT(r == 1 ? band.activePixels : band.inactivePixels, 0) << "row " << r;
    }
    EXPECT_EQ(Scan(area, 72, 100, kColour0, kActive, kMixed).inkPixels, 0) << "the rest: the fill";
}
