// The visualisation callbacks with real GDI: VisPaint draws into a DIB section selected into a
// memory DC and the test reads the pixels back. Then the real quenvo.dll: the video thread that
// VisOpen starts keeps the DLL mapped after the host's FreeLibrary.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/clock.h"
#include "lyrics/lyrics_state.h"
#include "plugin/host_api.h"
#include "test_support.h"
#include "video/video_state.h"
#include "video/vis.h"

// The probe positions in CheckArea are chosen for these sizes; changing any of them moves the
// picture's edges, and the probes must move with them.
static const int kAreaW = 200, kAreaH = 100;
static const int kPicW = 40, kPicH = 30;  // 4:3 in a 2:1 area: drawn 133 x 100 at (33, 0)

// Channels are plain ints so Near can subtract them without unsigned wrap-around.
struct Rgb {
    int r, g, b;
};
// No paint produces this colour, so a probe that still reads it proves the paint left that pixel
// alone.
static const Rgb kMarker = {0xAB, 0xCD, 0xEF};   // what the area holds before a paint
static const Rgb kBlack = {0, 0, 0};
// kPicture and kColour0 differ from each other, from black, from the marker and from the magenta
// padding by more than Near's tolerance, so a probe cannot mistake one for another.
static const Rgb kPicture = {0xC0, 0x40, 0x20};
static const Rgb kColour0 = {0x10, 0x80, 0x30};

// What the fake status table answers; each test sets it before painting.
static BOOL gPlaying;
static BOOL WINAPI FakeIsPlaying(void) {
    return gPlaying;
}
// Only the is-playing entry is filled; the second entry stays NULL.
static HostStatusFunctions gStatus = {FakeIsPlaying, NULL};

struct Area : DibArea {
    Area() : DibArea(kAreaW, kAreaH) {}
    // Packs the colour as 0x00RRGGBB, which is how a 32-bit DIB pixel reads as a little-endian
    // word; At unpacks it the same way. Example: kMarker becomes 0x00ABCDEF.
    void Fill(Rgb c) { FillPixels((uint32_t)c.r << 16 | (uint32_t)c.g << 8 | (uint32_t)c.b); }
    Rgb At(int x, int y) {
        uint32_t p = Pixel(x, y);
        return Rgb{(int)(p >> 16 & 0xFF), (int)(p >> 8 & 0xFF), (int)(p & 0xFF)};
    }
};

// A probe passes only if red, green and blue are each within 8 of the wanted value.
static bool Near(Rgb a, Rgb b) {
    return abs(a.r - b.r) <= 8 && abs(a.g - b.g) <= 8 && abs(a.b - b.b) <= 8;
}

static std::string Describe(Rgb c) {
    char text[32];
    snprintf(text, sizeof(text), "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

// The four looks CheckArea can verify after one paint.
enum Paint { kUntouched, kBlackArea, kColour0Area, kPictureLetterboxed };

// Checks what the area shows; returns a description of the first mismatch, empty when none.
static std::string CheckArea(Area& area, Paint expected) {
    struct Probe {
        int x, y;
        Rgb want;
    };
    std::vector<Probe> probes;
    // Probes the top, middle and bottom rows at x positions in both side bars and across the
    // picture's span, so a uniform fill is checked everywhere a letterboxed paint would differ.
    auto everywhere = [&](Rgb c) {
        for (int x : {0, 5, 30, 36, 100, 163, 170, kAreaW - 1})
            for (int y : {0, 50, kAreaH - 1})
                probes.push_back({x, y, c});
    };
    switch (expected) {
    case kUntouched: everywhere(kMarker); break;
    case kBlackArea: everywhere(kBlack); break;
    case kColour0Area: everywhere(kColour0); break;
    // Bars must be black at x 0 to 30 and from 168, the picture at 36, 100 and 163; each probe
    // lies a few pixels inside the bar or the drawn span of 33 to 166, so rounding at the edges
    // cannot fail it.
    case kPictureLetterboxed:
        for (int y : {0, 50, kAreaH - 1}) {
            for (int x : {0, 5, 30, 168, 190, kAreaW - 1})
                probes.push_back({x, y, kBlack});
            for (int x : {36, 100, 163})
                probes.push_back({x, y, kPicture});
        }
        break;
    }
    // Stops at the first mismatch, so a failure message names exactly one pixel.
    for (const Probe& p : probes) {
        Rgb got = area.At(p.x, p.y);
        if (!Near(got, p.want))
            return "pixel (" + std::to_string(p.x) + "," + std::to_string(p.y) + ") is " +
                   Describe(got) + ", expected " + Describe(p.want);
    }
    // An empty string means every probe matched; tests compare with "" so gtest prints the
    // mismatch text on failure.
    return "";
}

// kVideo is a complete picture; each other kind breaks one thing the paint checks before drawing:
// the decoder, the bitmap pointer or the bitmap width.
enum VideoKind { kVideo, kNoDecoder, kNoBitmap, kZeroWidth };

// The shown picture: kPicW x kPicH of kPicture in rows of 48 pixels, the padding magenta, which
// no paint may show.
static const int kRowPixels = 48;
// Built on the first SetUpVideo call and reused by every later case and test.
static unsigned char* gPictureBits;

static void SetUpVideo(VideoKind kind) {
    if (!gPictureBits) {
        gPictureBits = (unsigned char*)malloc(kRowPixels * kPicH * 4);
        for (int y = 0; y < kPicH; y++)
            for (int x = 0; x < kRowPixels; x++) {
                // Each pixel is 4 bytes in blue, green, red, reserved order, as a 32-bit BI_RGB
                // bitmap stores it; columns kPicW to 47 are magenta padding, so a paint that draws
                // past the picture's width shows a colour no expectation accepts.
                unsigned char* px = gPictureBits + (y * kRowPixels + x) * 4;
                bool inside = x < kPicW;
                px[0] = (unsigned char)(inside ? kPicture.b : 0xFF);
                px[1] = (unsigned char)(inside ? kPicture.g : 0x00);
                px[2] = (unsigned char)(inside ? kPicture.r : 0xFF);
                px[3] = 0;
            }
    }
    VideoPicture* p = &gVideo.pictures[0];
    // Zeroed first so the header fields not set below, such as biSizeImage and the colour counts,
    // are 0.
    memset(&p->info, 0, sizeof(p->info));
    p->info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    // The header width is the padded row length of 48 while p->width stays 40, so the 192-byte
    // stride and the picture width differ, as in a decoded frame with padded lines.
    p->info.bmiHeader.biWidth = kRowPixels;
    // A negative height makes the bitmap top-down, so row 0 of gPictureBits is the top row.
    p->info.bmiHeader.biHeight = -kPicH;
    p->info.bmiHeader.biPlanes = 1;
    p->info.bmiHeader.biBitCount = 32;
    p->info.bmiHeader.biCompression = BI_RGB;
    p->pixels = kind == kNoBitmap ? NULL : gPictureBits;
    p->width = kPicW;
    p->height = kPicH;
    p->stride = kRowPixels * 4;
    // Square pixels, so the shown shape is the stored 40:30 shape.
    p->sar = AVRational{1, 1};
    // Starts at 0; PaintResults checks that each paint leaves it at 0 again.
    p->paintHolds = 0;
    // shown and bitmap point at the same picture and pixels, the state after the video thread has
    // shown a picture.
    gVideo.shown = p;
    gVideo.bitmap = p->pixels;
    gVideo.bitmapWidth = kind == kZeroWidth ? 0 : kPicW;
    gVideo.bitmapHeight = kPicH;
    // VisPaint only tests the decoder for NULL; nothing here may use it.
    gVideo.decoder = kind == kNoDecoder ? NULL : (AVCodecContext*)&gVideo;
}

class VisTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The no-video path reaches the lyrics panel, which takes the lock that DllMain makes.
        InitializeCriticalSection(&gLyricsLock);
    }
    // Each test starts playing, with a status table, no resync, no waiting picture, no black paint
    // yet and a complete picture.
    void SetUp() override {
        VideoInitLock();
        gVideo.threadStarted = 1;  // VisOpen must not start a real thread on these fake fields
        gHostStatus = &gStatus;
        gPlaying = TRUE;
        // The no-video paint fills the area with VisColors[0]; setting it to kColour0 lets
        // CheckArea tell that fill apart from black.
        VisColors[0] = RGB(kColour0.r, kColour0.g, kColour0.b);
        gVideo.resyncPending = 0;
        gVideo.newPicture = 0;
        gVideo.notPlayingPainted = 0;
        SetUpVideo(kVideo);
    }
    void TearDown() override {
        // The fake decoder pointer is gVideo itself, so it is cleared before anything could treat
        // it as a real decoder.
        gVideo.decoder = NULL;
        gHostStatus = NULL;
    }
};

TEST_F(VisTest, PaintResults) {
    // Each row sets the state before one paint on a fresh marker-filled area, then gives the
    // return value, the area's look and both flags afterwards. Example: the first row, not playing
    // with nothing painted yet, returns 1, paints black and sets notPlayingPainted to 1, while
    // newPicture stays 1 so the picture is still drawn once playing resumes. In the no-video rows
    // newPicture is left as it was.
    struct Case {
        const char* name;
        bool statusTable;
        BOOL playing;
        LONG notPlayingPaintedBefore;
        LONG resync;
        VideoKind video;
        LONG newPicture;
        BOOL result;
        Paint paint;
        LONG notPlayingPaintedAfter;
        LONG newPictureAfter;
    } cases[] = {
        {"not playing, first paint", true, FALSE, 0, 0, kVideo, 1, 1, kBlackArea, 1, 1},
        {"not playing, painted already", true, FALSE, 1, 0, kVideo, 1, 0, kUntouched, 1, 1},
        {"not playing, no video", true, FALSE, 0, 0, kNoDecoder, 0, 1, kBlackArea, 1, 0},
        {"not playing while resyncing", true, FALSE, 1, 1, kVideo, 1, 0, kUntouched, 1, 1},
        {"no status table counts as playing", false, FALSE, 1, 0, kVideo, 1, 1, kPictureLetterboxed, 0, 0},
        {"resyncing with a new picture waiting", true, TRUE, 1, 1, kVideo, 1, 1, kBlackArea, 1, 1},
        {"no video: no decoder", true, TRUE, 1, 0, kNoDecoder, 0, 1, kColour0Area, 0, 0},
        {"no video: no bitmap", true, TRUE, 0, 0, kNoBitmap, 1, 1, kColour0Area, 0, 1},
        {"no video: bitmap width 0", true, TRUE, 0, 0, kZeroWidth, 1, 1, kColour0Area, 0, 1},
        {"video, no new picture", true, TRUE, 0, 0, kVideo, 0, 0, kUntouched, 0, 0},
        {"playing again after the black of a pause: the picture again", true, TRUE, 1, 0, kVideo, 0, 1, kPictureLetterboxed, 0, 0},
        {"video, new picture", true, TRUE, 0, 0, kVideo, 1, 1, kPictureLetterboxed, 0, 0},
    };
    for (const Case& c : cases) {
        Area area;
        area.Fill(kMarker);
        gHostStatus = c.statusTable ? &gStatus : NULL;
        gPlaying = c.playing;
        gVideo.notPlayingPainted = c.notPlayingPaintedBefore;
        gVideo.resyncPending = c.resync;
        gVideo.newPicture = c.newPicture;
        SetUpVideo(c.video);
        EXPECT_EQ(VisPaint(area.dc, kAreaW, kAreaH, 0), c.result) << c.name;
        EXPECT_EQ(CheckArea(area, c.paint), "") << c.name;
        EXPECT_EQ(gVideo.notPlayingPainted, c.notPlayingPaintedAfter) << c.name;
        EXPECT_EQ(gVideo.newPicture, c.newPictureAfter) << c.name;
        EXPECT_EQ(gVideo.resyncPending, c.resync) << c.name << ": painting never ends a resync";
        EXPECT_EQ(gVideo.pictures[0].paintHolds, 0) << c.name << ": the picture is let go";
    }
}

// Not playing: the first paint is black and returns 1, then paints return 0; a paint while playing
// draws the waiting picture and clears the flag, so the next pause again gets one black paint.
TEST_F(VisTest, NotPlayingGetsOneBlackPaintUntilPlayingResumes) {
    Area area;
    gPlaying = FALSE;
    gVideo.newPicture = 1;
    std::vector<BOOL> results;
    for (int i = 0; i < 3; i++)
        results.push_back(VisPaint(area.dc, kAreaW, kAreaH, 0));
    EXPECT_EQ(results, (std::vector<BOOL>{1, 0, 0}));
    gPlaying = TRUE;
    EXPECT_EQ(VisPaint(area.dc, kAreaW, kAreaH, 0), 1) << "the waiting picture";
    gPlaying = FALSE;
    EXPECT_EQ(VisPaint(area.dc, kAreaW, kAreaH, 0), 1) << "black again after playing resumed";
    EXPECT_EQ(VisPaint(area.dc, kAreaW, kAreaH, 0), 0);
    // VisOpen also clears notPlayingPainted, so the next not-playing paint is black again.
    EXPECT_EQ(VisOpen(NULL), 1);
    EXPECT_EQ(VisPaint(area.dc, kAreaW, kAreaH, 0), 1) << "black again after the vis was reopened";
}

// Millisecond ticks the clock reads through gTickSource, so the test sets the time exactly.
static DWORD gTicks;
static DWORD WINAPI Ticks(void) {
    return gTicks;
}

// Only the painting callback asks the host whether it plays: its answer stops the clock and
// starts it again from where it stood, so the video thread does not decode ahead in a pause.
TEST_F(VisTest, TheHostsAnswerStopsAndStartsTheClock) {
    Area area;
    gTickSource = Ticks;
    gTicks = 1000;
    ClockSetRunning(true);  // earlier tests left the host not playing
    ClockSet(5.0);
    struct Step {
        bool statusTable;
        BOOL playing;
        DWORD paintAt, readAt;
        double clock;
    } steps[] = {
        {true, TRUE, 1100, 1200, 5.2},
        {true, FALSE, 1300, 4000, 5.3},   // stood still from the paint on
        {true, FALSE, 4100, 4200, 5.3},
        {true, TRUE, 5000, 5250, 5.55},   // runs on from where it stood
        {false, FALSE, 6000, 6000, 6.3},  // no status table: always playing
    };
    for (const Step& s : steps) {
        gHostStatus = s.statusTable ? &gStatus : NULL;
        gPlaying = s.playing;
        gTicks = s.paintAt;
        VisPaint(area.dc, kAreaW, kAreaH, 0);
        gTicks = s.readAt;
        // Every expected value is an exact sum of tick differences divided by 1000, so the
        // tolerance is tiny.
        EXPECT_NEAR(ClockNow(), s.clock, 1e-9) << "paint at " << s.paintAt;
    }
    // Restores the real tick source for the tests after this one.
    gTickSource = GetTickCount;
}

// While a resync is pending the paint is black and the waiting picture stays flagged; once the
// resync ends the next paint draws it and clears the flag, so a third paint returns 0 and leaves
// the marker.
TEST_F(VisTest, PictureWaitingThroughAResyncIsDrawnAfterIt) {
    Area area;
    gVideo.newPicture = 1;
    gVideo.resyncPending = 1;
    area.Fill(kMarker);
    EXPECT_EQ(VisPaint(area.dc, kAreaW, kAreaH, 0), 1);
    EXPECT_EQ(CheckArea(area, kBlackArea), "");
    gVideo.resyncPending = 0;  // the video thread showed a picture
    area.Fill(kMarker);
    EXPECT_EQ(VisPaint(area.dc, kAreaW, kAreaH, 0), 1);
    EXPECT_EQ(CheckArea(area, kPictureLetterboxed), "");
    area.Fill(kMarker);
    EXPECT_EQ(VisPaint(area.dc, kAreaW, kAreaH, 0), 0) << "each picture is drawn once";
    EXPECT_EQ(CheckArea(area, kUntouched), "");
}

TEST_F(VisTest, SizeOpenCloseAndRenderBuffer) {
    // The log checked at the end of this test expects only this test's three lines.
    UseFreshTempFolder("vis");
    struct Case {
        LONG width, height;
        LONG wantW, wantH;
    } cases[] = {{0, 0, 640, 480}, {1280, 720, 1280, 720}, {0, 360, 640, 360}};
    for (const Case& c : cases) {
        gVideo.bitmapWidth = c.width;
        gVideo.bitmapHeight = c.height;
        // -1 in both fields, so a field VisGetSize leaves unwritten fails the check.
        SIZE size = {-1, -1};
        VisGetSize(NULL, &size);
        EXPECT_EQ(size.cx, c.wantW) << c.width << "x" << c.height;
        EXPECT_EQ(size.cy, c.wantH) << c.width << "x" << c.height;
    }
    // A NULL size pointer must be accepted without a crash.
    VisGetSize(NULL, NULL);

    DWORD colours[3] = {0x112233, 0x445566, 0x778899};
    // Set to 1 first so the check after VisOpen proves that it resets the flag.
    gVideo.notPlayingPainted = 1;
    EXPECT_EQ(VisOpen(colours), 1);
    EXPECT_EQ(gVideo.notPlayingPainted, 0);
    // A NULL colour array keeps the colours from the earlier call, as the three checks below show.
    EXPECT_EQ(VisOpen(NULL), 1);
    EXPECT_EQ(VisColors[0], 0x112233u);
    EXPECT_EQ(VisColors[1], 0x445566u);
    EXPECT_EQ(VisColors[2], 0x778899u);
    VisClose();
    // Returns 0 and writes no log line, as the expected log below shows.
    EXPECT_EQ(VisRenderBuffer(1, 2, 3, 4), 0);
    EXPECT_EQ(ReadLogLines(), (std::vector<std::string>{"vis: open", "vis: open", "vis: close"}));
}

// -- Through the real DLL, as a host loads and unloads it.

typedef const InputPluginTable*(WINAPI* GetInterfaceFn)(DWORD, HostTableProvider);

static DWORD WINAPI HostVersion(void) {
    return 0x03080200;
}
static BOOL WINAPI NoString(const char*, const char*, char*, DWORD) {
    return FALSE;
}
static BOOL WINAPI NoInt(const char*, const char*, int*) {
    return FALSE;
}
// Static storage, so every entry that Provider does not set is NULL.
static HostMiscFunctions gMisc;
static HostConfigFunctions gConfig;
static HostFileFunctions gFile;
static HostInputFunctions gInput;
static void* gTable3[4];

// Fills the few used entries on each call and returns NULL for any table number not listed; the
// status table it hands out is the same fake gStatus, so the DLL's playing state follows gPlaying.
static void* WINAPI Provider(DWORD table) {
    gMisc.QueryHostVersion = HostVersion;
    gConfig.GetConfigString = NoString;
    gConfig.GetConfigInt = NoInt;
    switch (table) {
    case 0: return &gMisc;
    case 1: return &gConfig;
    case 2: return &gFile;
    case 3: return gTable3;
    case 4: return &gStatus;
    case 11: return &gInput;
    }
    return NULL;
}

// A thread snapshot lists the threads of every process, hence the filter on the owner process.
static int ThreadsOfThisProcess(void) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            count++;
    CloseHandle(snapshot);
    return count;
}

// A first load and unload without VisOpen shows the DLL really unmaps; the second load opens the
// vis, which starts one video thread, and after FreeLibrary the module stays mapped at the same
// address while that thread keeps running.
TEST(VisThroughTheDll, VideoThreadKeepsTheDllMappedAfterUnload) {
    UseFreshTempFolder("unload");
    std::string path = PluginDllPath();

    // Without the video thread an unload really unmaps the DLL, so the check below means something.
    HMODULE module = LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr) << path;
    // The cast through void* turns the FARPROC into the typed entry point.
    GetInterfaceFn getInterface = (GetInterfaceFn)(void*)GetProcAddress(module, "XMPIN_GetInterface");
    ASSERT_NE(getInterface(4, Provider), nullptr);
    FreeLibrary(module);
    // Looking the module up by name returns NULL once it is unmapped.
    EXPECT_EQ(GetModuleHandleA("quenvo.dll"), nullptr);

    module = LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr);
    getInterface = (GetInterfaceFn)(void*)GetProcAddress(module, "XMPIN_GetInterface");
    const InputPluginTable* table = getInterface(4, Provider);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->VisOpen, nullptr);
    // Counted after XMPIN_GetInterface so that only the thread VisOpen starts is measured.
    int before = ThreadsOfThisProcess();
    DWORD colours[3] = {0, 0, 0};
    EXPECT_EQ(table->VisOpen(colours), 1);
    EXPECT_EQ(ThreadsOfThisProcess(), before + 1) << "VisOpen starts the video thread";
    // A second VisOpen starts no second thread.
    EXPECT_EQ(table->VisOpen(colours), 1);
    EXPECT_EQ(ThreadsOfThisProcess(), before + 1) << "only once";
    FreeLibrary(module);
    EXPECT_EQ(GetModuleHandleA("quenvo.dll"), module) << "the video thread's reference keeps it";
    Sleep(100);  // the thread keeps running its idle loop in the still-mapped code
    EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
}
