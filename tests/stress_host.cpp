// stress_host: a stand-in host that loads the real quenvo.dll, hands it hostsim's host tables
// (tools/hostsim) and drives it from four threads at once with seeded random timing, the way a
// player may:
//   - control: one track after another: Open, SetFormat, GetTags, seeks, Close;
//   - decoding: FillSamples on the open track with random sizes, and seeks of its own; around
//     each Close it calls without pause, so that its calls meet Close's;
//   - painting: VisOpen once, then VisPaint into a DIB section again and again, VisGetSize;
//   - a second painter: VisPaint into a DIB section of its own at the same time, as a host with a
//     second visualisation window would, so that two paints hold pictures while the plug-in's
//     video thread converts the next one and swaps it in;
//   - probing: ProbeFile, GetFileInfo and GetGeneralInfo of the next playlist entry.
// The main thread is the watchdog.
//
// What it checks; a failed check is counted by kind and its first examples are printed:
//   - no crash (an exception ends the run, exit 3) and no hang (a call running longer than
//     --hang-seconds ends it, exit 4);
//   - FillSamples returns at most the floats asked for and writes nothing past them (a guard);
//     while no track is open it returns 0;
//   - on the audio-only track the floats are its own time (the media carry it): no gap or repeat
//     inside a call or between calls with nothing in between, the first ones at 0 after the open
//     and near the target after a seek, the right channel the left one negated;
//   - a paint that runs wholly after Close has returned (before the next Open) takes the no-video
//     path: it paints, and the whole area is colour 0 (no lyrics are left after a close);
//   - while an audio-only track plays a paint shows colour 0 and its lyrics, never a picture;
//   - a picture painted while a video track plays is one of that track's frames (each carries
//     its frame number as ten bars), after a seek none from before the target, by either
//     painter: a picture written while it is painted shows as bars that are neither light nor
//     dark, or as a mix of two frames' bars;
//   - ProbeFile accepts the next entry, GetFileInfo gives its length.
//
// usage: stress_host MEDIA_FOLDER [--cycles N] [--seed N] [--dll PATH] [--hang-seconds N]
//        [--keep-tmp]
// Prints one JSON object on stdout. Exit 0 when every check held, 1 when one failed, 2 usage or
// set-up error, 3 crash, 4 hang.
//
// Threads and locks: gTimelineLock guards gTimeline, gSeekLock makes the host's seeks one at a
// time (a seek, the clock's restart and its record in the timeline together), gFaultLock guards
// the fault record; none is taken while another is held, except gTimelineLock and hostsim's clock
// lock inside gSeekLock. The counters belong to the thread that names them and are read after
// the threads have stopped.
#include <windows.h>
#include <shellapi.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "dib_area.h"
#include "host_api.h"
#include "host_tables.h"

// ---------------------------------------------------------------------------------------------
// The playlist

// Files of the playback_media fixture (tests/make_media.py). Every file's audio is its own time:
// at source time t the left channel holds t / 20 and the right -t / 20, so a float tells where in
// the file it comes from (exactly where it is stored losslessly). Pictures carry their frame
// number as ten vertical bars, bit 0 leftmost, light for 1 and dark for 0, at 25 frames a second.
//
// The time in the floats is checked where the audio is stored losslessly: the audio-only file and
// the file with video (whose audio once came out of order beside the read-ahead for video); the
// transport stream's audio is MP2.
struct Media {
    const char* name;
    DWORD kind;          // of the host file: the transport stream is read as a broadcast, without
                         // seeking, so that its video stream shows up only while it plays
    double seconds;      // length of the audio
    double videoStart;   // source time of frame 0; negative: no video
    double lateVideo;    // the video stream shows up in the file only at this time; 0: at the start
    bool timeChecked;    // the time in the floats is checked
};
static const Media kPlaylist[] = {
    {"stress-video.mkv", kKindLocal, 4.0, 0.0, 0.0, true},
    {"stress-audio.flac", kKindLocal, 5.0, -1.0, 0.0, true},
    {"stress-late.ts", kKindNoSeek, 15.0, 11.0, 11.0, false},
};
static const int kMediaCount = sizeof(kPlaylist) / sizeof(kPlaylist[0]);
static const double kTimeSlope = 1.0 / 20;
static const double kFrameRate = 25.0;
static const int kFrameBars = 10;

// The host's visualisation colours; colour 0 is an orange that no picture of the media holds.
static DWORD gColors[3] = {0x00336699, 0x00FFFFFF, 0x00808080};
static const DWORD kColour0Pixel = 0x00996633;     // colour 0 as a DIB pixel (0x00RRGGBB)
static const DWORD kUntouchedPixel = 0x00FF00FF;   // what the area holds before a paint
static const int kAreaWidth = 320, kAreaHeight = 240;  // the pictures' 4:3, so no bars

// ---------------------------------------------------------------------------------------------
// The plug-in

static OpenFn gOpen;
static CloseFn gClose;
static SetFormatFn gSetFormat;
static GetTagsFn gGetTags;
static GetGeneralInfoFn gGetGeneralInfo;
static SeekFn gSeek;
static FillSamplesFn gFillSamples;
static ProbeFileFn gProbeFile;
static GetFileInfoFn gGetFileInfo;
static VisOpenFn gVisOpen;
static VisCloseFn gVisClose;
static VisGetSizeFn gVisGetSize;
static VisPaintFn gVisPaint;

// ---------------------------------------------------------------------------------------------
// Threads, the watchdog and the crash filter

struct Role {
    const char* name;
    std::mt19937 random;
    const char* volatile call;   // the plug-in call running now; NULL between calls
    volatile DWORD since;        // tick count at its start
};
static Role gControl = {"control", {}, NULL, 0};
static Role gDecoder = {"decoding", {}, NULL, 0};
static Role gPainter = {"painting", {}, NULL, 0};
static Role gPainter2 = {"second painting", {}, NULL, 0};
static Role gProber = {"probing", {}, NULL, 0};
static Role* const kRoles[] = {&gControl, &gDecoder, &gPainter, &gProber, &gPainter2};
static thread_local Role* tRole;

// Marks one plug-in call of the current thread for the watchdog and the crash report.
struct InCall {
    Role* role;
    InCall(Role* r, const char* name) : role(r) {
        role->since = GetTickCount();
        role->call = name;
    }
    ~InCall() { role->call = NULL; }
};

static volatile LONG gStop;        // the workers end their loops
static volatile LONG gBurst;       // while a Close runs, its number; 0 otherwise
static volatile LONG gControlDone;
static volatile LONG gCyclesDone;
static volatile LONG gEnded;       // the report is being printed; everybody else waits
static std::wstring gTmpDir;
static bool gKeepTmp;

static int Chance(Role* role, int percent) {
    return (int)(role->random() % 100) < percent;
}
static DWORD Pick(Role* role, DWORD low, DWORD high) {
    return low + (DWORD)(role->random() % (high - low + 1));
}

// ---------------------------------------------------------------------------------------------
// Fault record

static CRITICAL_SECTION gFaultLock;
// -- guarded by gFaultLock
static std::map<std::string, unsigned> gFaultCounts;
static std::vector<std::string> gFaultExamples;   // the first few, in order
static const size_t kFaultExamples = 24;

static void Fault(const char* kind, const char* format, ...) {
    char text[400];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    EnterCriticalSection(&gFaultLock);
    gFaultCounts[kind]++;
    if (gFaultExamples.size() < kFaultExamples)
        gFaultExamples.push_back(std::string(kind) + ": " + text);
    LeaveCriticalSection(&gFaultLock);
}

// ---------------------------------------------------------------------------------------------
// The host's timeline: what the host knows about the track, changed by the control thread (open,
// close) and by whichever thread seeks. A call that sees the same stamp before and after it, in
// one of the settled phases (closed, playing), ran wholly inside that state and is checked against
// it; a call that meets a change is not.

enum Phase { kClosed, kOpening, kPlaying, kSeeking, kClosing };
struct Timeline {
    unsigned stamp;        // raised by every change
    Phase phase;
    const Media* media;    // the track being opened, played, sought or closed
    DWORD rate, channels;  // what SetFormat said
    double start;          // kPlaying: where the audio starts again, in seconds of the track (0
                           // after the open, the target after a seek); NaN after a refused seek
    double seekTarget;     // kPlaying: the target of the last successful seek; -1 before one
};
static CRITICAL_SECTION gTimelineLock;
static Timeline gTimeline;   // guarded by gTimelineLock
static CRITICAL_SECTION gSeekLock;

static Timeline Now() {
    EnterCriticalSection(&gTimelineLock);
    Timeline t = gTimeline;
    LeaveCriticalSection(&gTimelineLock);
    return t;
}

static void Enter(Phase phase, const Media* media, DWORD rate, DWORD channels) {
    EnterCriticalSection(&gTimelineLock);
    gTimeline.stamp++;
    gTimeline.phase = phase;
    gTimeline.media = media;
    gTimeline.rate = rate;
    gTimeline.channels = channels;
    gTimeline.start = 0.0;
    gTimeline.seekTarget = -1.0;
    LeaveCriticalSection(&gTimelineLock);
}

struct SeekCounts {
    volatile LONG done, refused;
};
static SeekCounts gSeeks;

// A host seeks once at a time, from whichever thread asks, and starts its clock again at the
// target. The timeline marks the seek while it runs, so that no call beside it is checked, unless
// a close has begun meanwhile.
static void SeekAsHost(Role* role, DWORD ms) {
    EnterCriticalSection(&gSeekLock);
    EnterCriticalSection(&gTimelineLock);
    if (gTimeline.phase == kPlaying) {
        gTimeline.stamp++;
        gTimeline.phase = kSeeking;
    }
    LeaveCriticalSection(&gTimelineLock);
    double result;
    {
        InCall c(role, "Seek");
        result = gSeek(ms);
    }
    if (result >= 0) {
        InterlockedIncrement(&gSeeks.done);
        ClockReset(result);
    } else {
        InterlockedIncrement(&gSeeks.refused);
    }
    EnterCriticalSection(&gTimelineLock);
    if (gTimeline.phase == kSeeking) {
        gTimeline.stamp++;
        gTimeline.phase = kPlaying;
        gTimeline.start = result >= 0 ? ms * 0.001 : NAN;
        if (result >= 0)
            gTimeline.seekTarget = ms * 0.001;
    }
    LeaveCriticalSection(&gTimelineLock);
    LeaveCriticalSection(&gSeekLock);
}

static DWORD RandomTarget(Role* role, const Media* media) {
    return Pick(role, 0, (DWORD)(media->seconds * 1000) - 200);
}

// ---------------------------------------------------------------------------------------------
// Decoding thread

static const DWORD kMaxFrames = 8192;
static const DWORD kGuardFloats = 64;
static const DWORD kSentinel = 0x7FC0DEADu;   // a NaN no decoder writes

struct DecodeCounts {
    unsigned calls, zeroCalls, seeks;
    unsigned long long floats;
};
static DecodeCounts gDecode;

// What the time in the floats must do next, carried from call to call within one stamp.
struct TimeCheck {
    unsigned stamp = 0;           // the stamp the rest belongs to
    bool startPending = false;    // the first floats of the stamp are still to come
    double expected = NAN;        // the left channel's next value; NaN: not known
    bool consumed = false;        // a call that met a change gave floats, so the next settled
                                  // stamp's first floats need not be where it starts
};

static DWORD ChunkFrames(Role* role, bool burst) {
    int kind = (int)(role->random() % 10);
    // In a burst small calls count down the late video scan (one call in 200) quickly.
    if (burst)
        return kind < 3 ? 0 : Pick(role, 1, 64);
    if (kind == 0)
        return 0;
    if (kind < 5)
        return Pick(role, 1, 256);
    if (kind < 9)
        return Pick(role, 257, 2048);
    return Pick(role, 2049, kMaxFrames);
}

static void CheckTime(TimeCheck* check, const Timeline& t, const float* floats, DWORD got) {
    const Media* m = t.media;
    if (t.channels != 2 || t.rate == 0) {
        Fault("format", "%s: SetFormat said %lu channels at %lu Hz", m->name,
              (unsigned long)t.channels, (unsigned long)t.rate);
        return;
    }
    double step = kTimeSlope / t.rate, tolerance = step * 0.3;
    DWORD frames = got / 2;
    if (check->stamp != t.stamp) {
        check->stamp = t.stamp;
        check->startPending = !check->consumed && !isnan(t.start);
        check->consumed = false;
        check->expected = NAN;
    }
    if (frames == 0)
        return;
    double first = floats[0] / kTimeSlope;
    if (check->startPending) {
        check->startPending = false;
        // A seek may land up to a second early; an open starts at the first sample.
        double allowed = t.seekTarget < 0 ? 0.05 : 1.0;
        if (fabs(first - t.start) > allowed)
            Fault("audio-start", "%s: first floats at %.4f s after %s %.3f s", m->name, first,
                  t.seekTarget < 0 ? "the open, not at" : "the seek to", t.start);
    } else if (!isnan(check->expected) && fabs(floats[0] - check->expected) > tolerance) {
        Fault("audio-gap", "%s: a call began at %.6f s, the last one ended before %.6f s", m->name,
              first, check->expected / kTimeSlope);
    }
    check->expected = NAN;
    for (DWORD i = 0; i < frames; i++) {
        float left = floats[i * 2], right = floats[i * 2 + 1];
        if (fabsf(left + right) > 1e-6f) {
            Fault("audio-channels", "%s: frame %lu of a call: left %.7f, right %.7f", m->name,
                  (unsigned long)i, left, right);
            return;
        }
        if (i > 0 && fabs(left - floats[(i - 1) * 2] - step) > tolerance) {
            Fault("audio-gap", "%s: inside a call, %.6f s follows %.6f s", m->name,
                  left / kTimeSlope, floats[(i - 1) * 2] / kTimeSlope);
            return;
        }
    }
    check->expected = floats[(frames - 1) * 2] + step;
}

static DWORD WINAPI DecodeThread(void*) {
    Role* role = &gDecoder;
    tRole = role;
    std::vector<float> buffer((kMaxFrames * 2) + kGuardFloats);
    TimeCheck check;
    LONG lastBurst = 0;
    DWORD burstLeft = 0;
    while (!gStop) {
        // Around a Close the calls follow each other without pause, but not so many that Close
        // waits long for the decode lock: a host does not hammer it.
        LONG burstNumber = gBurst;
        if (burstNumber != lastBurst) {
            lastBurst = burstNumber;
            burstLeft = burstNumber ? Pick(role, 30, 300) : 0;
        }
        bool burst = burstLeft > 0;
        if (burst)
            burstLeft--;
        Timeline before = Now();
        // A host decodes a track once Open and SetFormat have returned.
        if (before.phase == kOpening) {
            Sleep(1);
            continue;
        }
        if ((before.phase == kPlaying || before.phase == kClosing) && Chance(role, burst ? 20 : 1)) {
            gDecode.seeks++;
            SeekAsHost(role, RandomTarget(role, before.media));
            continue;
        }
        DWORD channels = before.phase == kPlaying ? before.channels : 2;
        DWORD count = ChunkFrames(role, burst) * channels;
        for (DWORD i = 0; i < count + kGuardFloats; i++)
            memcpy(&buffer[i], &kSentinel, sizeof kSentinel);
        unsigned generation = ClockGeneration();
        DWORD got;
        {
            InCall c(role, "FillSamples");
            got = gFillSamples(buffer.data(), count);
        }
        Timeline after = Now();
        gDecode.calls++;
        if (got == 0)
            gDecode.zeroCalls++;
        if (got > count) {
            Fault("fill-count", "asked for %lu floats, told %lu", (unsigned long)count, (unsigned long)got);
            got = count;
        }
        for (DWORD i = count; i < count + kGuardFloats; i++)
            if (memcmp(&buffer[i], &kSentinel, sizeof kSentinel) != 0) {
                Fault("fill-overrun", "asked for %lu floats, float %lu was written", (unsigned long)count,
                      (unsigned long)i);
                break;
            }
        gDecode.floats += got;
        ClockAddDelivered(got, generation);
        if (before.stamp != after.stamp || (before.phase != kClosed && before.phase != kPlaying)) {
            // It met an open, a seek or a close: which side its floats belong to is not known.
            if (got > 0)
                check.consumed = true;
        } else if (before.phase == kClosed) {
            check.consumed = false;   // what a close took belonged to the track before
            if (got > 0)
                Fault("fill-closed", "%lu floats while no track was open", (unsigned long)got);
        } else if (before.media->timeChecked) {
            CheckTime(&check, before, buffer.data(), got);
        }
        if (!burst && Chance(role, got == 0 ? 60 : 20))
            Sleep(Pick(role, 0, 1));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Painting thread

struct PaintCounts {
    unsigned paints, untouched, black, noVideo, pictures;
    unsigned closedPaints;       // paints wholly inside a closed window
    unsigned wrongClosedWindows; // closed windows with a wrong paint
    unsigned wrongPaintStamp;    // stamp of the last closed window with a wrong paint
};
// One per painting thread, written by it alone.
struct Painter {
    Role* role;
    PaintCounts counts;
    bool marksClosedWindows;     // tells the control thread that a paint ran in a closed window
};
static Painter gPaint = {&gPainter, {}, true};
static Painter gPaint2 = {&gPainter2, {}, false};
static volatile LONG gClosedPaintStamp;   // stamp of the last closed window a paint ran inside

// The frame number the bars of the picture say in row y; -1 when a bar is neither light nor dark.
static int ReadFrameNumber(const uint32_t* pixels, int y, DWORD* badPixel) {
    int number = 0;
    for (int bit = 0; bit < kFrameBars; bit++) {
        int x = (2 * bit + 1) * kAreaWidth / (2 * kFrameBars);
        DWORD p = pixels[y * kAreaWidth + x];
        int green = (p >> 8) & 0xFF;
        if (green > 140)
            number |= 1 << bit;
        else if (green >= 100) {
            *badPixel = p;
            return -1;
        }
    }
    return number;
}

static void JudgePaint(Painter* painter, const Timeline& t, BOOL painted, const uint32_t* pixels) {
    PaintCounts& counts = painter->counts;
    size_t total = (size_t)kAreaWidth * kAreaHeight, colour0 = 0, black = 0, untouched = 0;
    for (size_t i = 0; i < total; i++) {
        DWORD p = pixels[i] & 0x00FFFFFF;
        colour0 += p == kColour0Pixel;
        black += p == 0;
        untouched += p == kUntouchedPixel;
    }
    // Lyrics lines cover a little of the no-video fill, never a fifth of it.
    enum Kind { kUntouched, kBlack, kNoVideo, kPicture } kind =
        !painted ? kUntouched : black == total ? kBlack : colour0 * 5 >= total * 4 ? kNoVideo : kPicture;
    static const char* const kKindNames[] = {"untouched", "black", "no-video", "picture"};
    unsigned* byKind[] = {&counts.untouched, &counts.black, &counts.noVideo, &counts.pictures};
    (*byKind[kind])++;
    if (!painted && untouched != total)
        Fault("paint-result", "VisPaint returned 0 but drew %zu pixels", total - untouched);

    if (t.phase == kClosed) {
        counts.closedPaints++;
        if (painter->marksClosedWindows)
            InterlockedExchange(&gClosedPaintStamp, (LONG)t.stamp);
        if (!painted || colour0 != total) {
            Fault("paint-after-close", "%s (%zu of %zu pixels colour 0)", kKindNames[kind], colour0, total);
            if (counts.wrongPaintStamp != t.stamp)
                counts.wrongClosedWindows++;
            counts.wrongPaintStamp = t.stamp;
        }
        return;
    }
    if (t.phase != kPlaying || !painted)
        return;
    const Media* m = t.media;
    if (m->videoStart < 0) {
        if (kind != kNoVideo)
            Fault("paint-audio-only", "%s: %s while an audio-only track plays", m->name, kKindNames[kind]);
        return;
    }
    if (kind != kPicture)
        return;
    DWORD bad = 0;
    int frame = ReadFrameNumber(pixels, kAreaHeight / 2, &bad);
    if (frame < 0) {
        Fault("paint-picture", "%s: a bar reads 0x%06lx", m->name, (unsigned long)bad);
        return;
    }
    // The bars run the picture's whole height: near its top and bottom they say the same, unless
    // the picture was written while it was painted.
    for (int y : {kAreaHeight / 8, kAreaHeight * 7 / 8}) {
        int other = ReadFrameNumber(pixels, y, &bad);
        if (other != frame) {
            Fault("paint-torn", "%s: frame %d in the middle, %d in row %d", m->name, frame, other, y);
            return;
        }
    }
    double time = m->videoStart + frame / kFrameRate;
    if (time > m->seconds + 0.1) {
        Fault("paint-picture", "%s: frame %d (%.2f s) is not of this track", m->name, frame, time);
        return;
    }
    // Every frame is a key frame, so nothing before the target is decoded after a seek.
    if (t.seekTarget >= 0 && time < t.seekTarget - 0.5)
        Fault("paint-after-seek", "%s: frame %d (%.2f s) after the seek to %.3f s", m->name, frame,
              time, t.seekTarget);
}

static DWORD WINAPI PaintThread(void* param) {
    Painter* painter = (Painter*)param;
    Role* role = painter->role;
    tRole = role;
    DibArea area(kAreaWidth, kAreaHeight);
    if (!area.dc || !area.pixels) {
        Fault("setup", "no memory DC or DIB section");
        return 0;
    }
    {
        InCall c(role, "VisOpen");
        gVisOpen(gColors);
    }
    while (!gStop) {
        if (Chance(role, 5)) {
            SIZE size;
            InCall c(role, "VisGetSize");
            gVisGetSize(NULL, &size);
        }
        if (Chance(role, 1)) {
            InCall c(role, "VisClose and VisOpen");
            gVisClose();
            gVisOpen(gColors);
        }
        area.FillPixels(kUntouchedPixel);
        Timeline before = Now();
        BOOL painted;
        {
            InCall c(role, "VisPaint");
            painted = gVisPaint(area.dc, kAreaWidth, kAreaHeight, 0);
        }
        GdiFlush();
        Timeline after = Now();
        painter->counts.paints++;
        if (before.stamp == after.stamp)
            JudgePaint(painter, before, painted, area.pixels);
        Sleep(Pick(role, 0, 3));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Probing thread

static std::string gMediaFolder;
static volatile LONG gNextEntry;   // index into kPlaylist of the entry after the current one

struct ProbeCounts {
    unsigned probes, infos, generalInfos;
};
static ProbeCounts gProbe;

static std::string MediaPath(const Media* m) {
    return gMediaFolder + "\\" + m->name;
}

static XMPFILE OpenMediaFile(const std::string& path, DWORD kind) {
    std::string error;
    XMPFILE file = HostFileOpen(path, kind, NetShape(), &error);
    if (!file)
        Fault("setup", "%s", error.c_str());
    return file;
}

static DWORD WINAPI ProbeThread(void*) {
    Role* role = &gProber;
    tRole = role;
    const DWORD kTextBytes = 4096, kTextGuard = 256;
    std::vector<char> text(kTextBytes + kTextGuard);
    while (!gStop) {
        const Media* m = &kPlaylist[gNextEntry];
        std::string path = MediaPath(m);
        XMPFILE file = OpenMediaFile(path, kKindLocal);
        if (!file)
            return 0;
        BOOL probed;
        {
            InCall c(role, "ProbeFile");
            probed = gProbeFile(path.c_str(), file);
        }
        HostFileClose(file);
        gProbe.probes++;
        if (!probed)
            Fault("probe", "%s refused", m->name);

        file = OpenMediaFile(path, kKindLocal);
        if (!file)
            return 0;
        float* length = NULL;
        char* tags = NULL;
        BOOL known;
        {
            InCall c(role, "GetFileInfo");
            known = gGetFileInfo(path.c_str(), file, &length, &tags);
        }
        HostFileClose(file);
        gProbe.infos++;
        if (!known)
            Fault("file-info", "%s: no information", m->name);
        else if (!length || fabs(*length - m->seconds) > 0.5)
            Fault("file-info", "%s: length %.3f, not %.1f", m->name, length ? *length : -1.0, m->seconds);
        HostFreeMemory(length);
        HostFreeMemory(tags);

        // The host's info window may ask about the open track at any time.
        if (Chance(role, 30)) {
            memset(text.data(), 0, kTextBytes);
            memset(text.data() + kTextBytes, 0x5A, kTextGuard);
            {
                InCall c(role, "GetGeneralInfo");
                gGetGeneralInfo(text.data());
            }
            gProbe.generalInfos++;
            for (DWORD i = kTextBytes; i < kTextBytes + kTextGuard; i++)
                if (text[i] != 0x5A) {
                    Fault("info-overrun", "GetGeneralInfo wrote past %lu bytes", (unsigned long)kTextBytes);
                    break;
                }
        }
        Sleep(Pick(role, 0, 15));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Control thread

static unsigned gCycles = 300;
static unsigned gOpens[kMediaCount];
static unsigned gLateCloses;       // closes timed just after a late video stream showed up
static unsigned gUnpaintedCloses;  // closed windows no paint ran wholly inside

// Milliseconds the control thread spent in one stage of its cycles: all of them and the longest.
struct CallTimes {
    DWORD total, longest;
    void Add(DWORD start) {
        DWORD ms = GetTickCount() - start;
        total += ms;
        longest = ms > longest ? ms : longest;
    }
};
static CallTimes gOpenTimes, gCloseTimes, gPlayTimes, gClosedTimes;

static void PlayAWhile(Role* role, const Media* m) {
    DWORD dwell = Pick(role, 5, 120), start = GetTickCount();
    while (GetTickCount() - start < dwell) {
        Sleep(Pick(role, 1, 25));
        if (Chance(role, 35))
            SeekAsHost(role, RandomTarget(role, m));
    }
    // Half the time, close just after the late stream showed up: the decoding thread attaches it
    // within the next few hundred small calls.
    if (m->lateVideo > 0 && Chance(role, 50)) {
        DWORD waitStart = GetTickCount();
        double closeAt = m->lateVideo + Pick(role, 0, 400) * 0.001;
        while (ClockDeliveredTime() < closeAt && GetTickCount() - waitStart < 3000)
            Sleep(0);
        gLateCloses++;
    }
}

static DWORD WINAPI ControlThread(void*) {
    Role* role = &gControl;
    tRole = role;
    for (unsigned cycle = 0; cycle < gCycles && !gStop; cycle++) {
        const Media* m = &kPlaylist[role->random() % kMediaCount];
        gNextEntry = (LONG)(role->random() % kMediaCount);
        std::string path = MediaPath(m);
        XMPFILE file = OpenMediaFile(path, m->kind);
        if (!file)
            break;
        Enter(kOpening, NULL, 0, 0);
        DWORD opened, started = GetTickCount();
        HostAudioFormat format = {};
        {
            InCall c(role, "Open");
            opened = gOpen(path.c_str(), file);
        }
        if (opened) {
            InCall c(role, "SetFormat");
            gSetFormat(&format);
        }
        gOpenTimes.Add(started);
        if (!opened) {
            Fault("open", "%s refused", m->name);
        } else {
            gOpens[m - kPlaylist]++;
            ClockSetFormat(format.rate, format.channels);
            ClockReset(0.0);
            Enter(kPlaying, m, format.rate, format.channels);
            char* tags;
            {
                InCall c(role, "GetTags");
                tags = gGetTags();
            }
            HostFreeMemory(tags);
            started = GetTickCount();
            PlayAWhile(role, m);
            gPlayTimes.Add(started);
        }

        Enter(kClosing, m, format.rate, format.channels);
        InterlockedExchange(&gBurst, (LONG)cycle + 1);
        Sleep(Pick(role, 0, 1));
        started = GetTickCount();
        {
            InCall c(role, "Close");
            gClose();
        }
        gCloseTimes.Add(started);
        if (Chance(role, 50))
            Sleep(Pick(role, 0, 1));
        InterlockedExchange(&gBurst, 0);
        Enter(kClosed, NULL, 0, 0);
        unsigned closedStamp = Now().stamp;
        started = GetTickCount();
        HostFileClose(file);
        // Give the painting thread a paint inside this closed window before the next open.
        DWORD waitStart = GetTickCount();
        while ((unsigned)gClosedPaintStamp != closedStamp && GetTickCount() - waitStart < 1000)
            Sleep(1);
        if ((unsigned)gClosedPaintStamp != closedStamp)
            gUnpaintedCloses++;
        Sleep(Pick(role, 0, 5));
        gClosedTimes.Add(started);
        InterlockedIncrement(&gCyclesDone);
    }
    InterlockedExchange(&gControlDone, 1);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Report and main

static unsigned long gSeed;
static DWORD gStartTick;

static std::string Utf8(const std::wstring& wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, NULL, 0, NULL, NULL);
    std::string out(n > 0 ? n : 1, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &out[0], n, NULL, NULL);
    out.resize(strlen(out.c_str()));
    return out;
}

// How many late video streams the plug-in attached, as its log says.
static unsigned CountLateAttaches() {
    FILE* f = _wfopen((gTmpDir + L"\\quenvo-video.log").c_str(), L"rb");
    if (!f)
        return 0;
    unsigned count = 0;
    char line[1024];
    while (fgets(line, sizeof line, f))
        count += strncmp(line, "late video attach:", 18) == 0;
    fclose(f);
    return count;
}

static void RemoveTmp() {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((gTmpDir + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileW((gTmpDir + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(gTmpDir.c_str());
}

// Prints the report and ends the process; the plug-in's video thread is never stopped, so the
// DLL stays loaded to the end. Whoever comes second waits for the first to end the process.
static void Finish(int code, const std::string& error) {
    if (InterlockedExchange(&gEnded, 1) != 0)
        Sleep(INFINITE);
    Json out;
    out["seed"] = gSeed;
    out["cycles"] = (long)gCyclesDone;
    out["seconds"] = (GetTickCount() - gStartTick) / 1000.0;
    Json opens = Json::object();
    for (int i = 0; i < kMediaCount; i++)
        opens[kPlaylist[i].name] = gOpens[i];
    out["opens"] = opens;
    out["late_closes"] = gLateCloses;
    out["late_attaches"] = CountLateAttaches();
    out["control_ms"] = {{"open", {gOpenTimes.total, gOpenTimes.longest}},
                         {"play", {gPlayTimes.total, gPlayTimes.longest}},
                         {"close", {gCloseTimes.total, gCloseTimes.longest}},
                         {"closed", {gClosedTimes.total, gClosedTimes.longest}}};
    out["seeks"] = {{"done", (long)gSeeks.done}, {"refused", (long)gSeeks.refused},
                    {"by_decoding_thread", gDecode.seeks}};
    out["fill_calls"] = {{"calls", gDecode.calls}, {"returned_0", gDecode.zeroCalls}, {"floats", gDecode.floats}};
    const PaintCounts& p = gPaint.counts;
    out["paints"] = {{"all", p.paints}, {"untouched", p.untouched}, {"black", p.black},
                     {"no_video", p.noVideo}, {"pictures", p.pictures},
                     {"inside_closed_windows", p.closedPaints},
                     {"closes_without_such_a_paint", gUnpaintedCloses},
                     {"closes_followed_by_a_wrong_paint", p.wrongClosedWindows}};
    const PaintCounts& p2 = gPaint2.counts;
    out["second_painter_paints"] = {{"all", p2.paints}, {"untouched", p2.untouched},
                                    {"black", p2.black}, {"no_video", p2.noVideo},
                                    {"pictures", p2.pictures},
                                    {"closes_followed_by_a_wrong_paint", p2.wrongClosedWindows}};
    out["probes"] = {{"probe", gProbe.probes}, {"info", gProbe.infos}, {"general_info", gProbe.generalInfos}};
    EnterCriticalSection(&gFaultLock);
    unsigned faults = 0;
    Json kinds = Json::object();
    for (auto& kv : gFaultCounts) {
        kinds[kv.first] = kv.second;
        faults += kv.second;
    }
    out["faults"] = faults;
    out["fault_kinds"] = kinds;
    out["fault_examples"] = gFaultExamples;
    LeaveCriticalSection(&gFaultLock);
    if (!error.empty())
        out["error"] = error;
    if (code == 0 && faults > 0)
        code = 1;
    if (code != 0 || gKeepTmp)
        out["tmp"] = Utf8(gTmpDir);
    else
        RemoveTmp();
    std::string text = out.dump(1);
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), (UINT)code);
}

static LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info) {
    char text[400], where[MAX_PATH] = "?";
    Role* role = tRole;
    void* address = info->ExceptionRecord->ExceptionAddress;
    HMODULE module = NULL;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (LPCSTR)address, &module) &&
        GetModuleFileNameA(module, where, sizeof where)) {
        const char* slash = strrchr(where, '\\');
        memmove(where, slash ? slash + 1 : where, strlen(slash ? slash + 1 : where) + 1);
    }
    snprintf(text, sizeof text, "exception 0x%08lx at %s+0x%llx on the %s thread%s%s",
             (unsigned long)info->ExceptionRecord->ExceptionCode, where,
             (unsigned long long)((char*)address - (char*)module), role ? role->name : "plug-in's own",
             role && role->call ? " during " : "", role && role->call ? role->call : "");
    Finish(3, text);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Checks every running call against the limit until the control thread is done.
static void Watch(DWORD hangMs) {
    while (!gControlDone) {
        Sleep(50);
        DWORD now = GetTickCount();
        for (Role* role : kRoles) {
            const char* call = role->call;
            if (call && now - role->since > hangMs) {
                char text[200];
                snprintf(text, sizeof text, "hang: %s has run %lu ms on the %s thread", call,
                         (unsigned long)(now - role->since), role->name);
                Finish(4, text);
            }
        }
    }
}

template <typename Fn>
static bool Slot(void* const* table, int slot, Fn* out) {
    *out = (Fn)table[slot];
    return *out != NULL;
}

static int Usage(const char* why) {
    fprintf(stderr, "stress_host: %s\nusage: stress_host MEDIA_FOLDER [--cycles N] [--seed N] "
                    "[--dll PATH] [--hang-seconds N] [--keep-tmp]\n", why);
    return 2;
}

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv)
        return Usage("cannot read the command line");
    gStartTick = GetTickCount();
    std::wstring dll;
    DWORD hangSeconds = 30;
    gSeed = GetTickCount() ^ GetCurrentProcessId();
    for (int i = 1; i < argc; i++) {
        std::wstring a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == L"--cycles" && hasValue)
            gCycles = wcstoul(argv[++i], NULL, 10);
        else if (a == L"--seed" && hasValue)
            gSeed = wcstoul(argv[++i], NULL, 10);
        else if (a == L"--dll" && hasValue)
            dll = argv[++i];
        else if (a == L"--hang-seconds" && hasValue)
            hangSeconds = wcstoul(argv[++i], NULL, 10);
        else if (a == L"--keep-tmp")
            gKeepTmp = true;
        else if (gMediaFolder.empty() && a.compare(0, 2, L"--") != 0)
            gMediaFolder = Utf8(a);
        else
            return Usage("unknown argument");
    }
    if (gMediaFolder.empty() || gCycles == 0 || hangSeconds == 0)
        return Usage("a media folder, and cycles and hang seconds above 0, are needed");
    if (dll.empty()) {
        // The build tree's quenvo.dll: this program lives in its tests folder.
        wchar_t exe[MAX_PATH];
        GetModuleFileNameW(NULL, exe, MAX_PATH);
        dll = exe;
        dll.resize(dll.find_last_of(L"\\/"));
        dll.resize(dll.find_last_of(L"\\/") + 1);
        dll += L"quenvo.dll";
    }

    InitializeCriticalSection(&gFaultLock);
    InitializeCriticalSection(&gTimelineLock);
    InitializeCriticalSection(&gSeekLock);
    for (size_t i = 0; i < sizeof kRoles / sizeof kRoles[0]; i++)
        kRoles[i]->random.seed(gSeed * 4 + (unsigned long)i);

    // The plug-in's log goes to a folder of this run; the settings keep the lyrics service off,
    // so that no name is ever looked up.
    wchar_t base[MAX_PATH + 1] = {0};
    GetTempPathW(MAX_PATH + 1, base);
    wchar_t name[64];
    swprintf(name, 64, L"stress-host-%lu-%lu", GetCurrentProcessId(), gStartTick);
    gTmpDir = std::wstring(base) + name;
    if (!CreateDirectoryW(gTmpDir.c_str(), NULL))
        return Usage("cannot create a temporary folder");
    SetEnvironmentVariableW(L"TMP", gTmpDir.c_str());
    SetEnvironmentVariableW(L"TEMP", gTmpDir.c_str());
    std::string config = Utf8(gTmpDir) + "\\settings.ini", error;
    FILE* f = _wfopen((gTmpDir + L"\\settings.ini").c_str(), L"wb");
    if (!f)
        return Usage("cannot write the settings file");
    fputs("[FFmpeg video]\nUseService=0\n", f);
    fclose(f);
    HostInit(HostOptions());
    if (!HostConfigLoad(config, &error))
        return Usage(error.c_str());
    ClockConfigure(kClockDelivered, 0.0);
    ClockSetPlaying(true);

    SetUnhandledExceptionFilter(CrashFilter);
    HMODULE module = LoadLibraryW(dll.c_str());
    GetInterfaceFn getInterface = module ? (GetInterfaceFn)(void*)GetProcAddress(module, "XMPIN_GetInterface") : NULL;
    void* const* table = getInterface ? (void* const*)getInterface(4, HostProvideTable) : NULL;
    if (!table)
        Finish(2, "cannot load " + Utf8(dll) + " or get its table");
    if (!Slot(table, kSlotOpen, &gOpen) || !Slot(table, kSlotClose, &gClose) ||
        !Slot(table, kSlotSetFormat, &gSetFormat) || !Slot(table, kSlotGetTags, &gGetTags) ||
        !Slot(table, kSlotGetGeneralInfo, &gGetGeneralInfo) || !Slot(table, kSlotSeek, &gSeek) ||
        !Slot(table, kSlotFillSamples, &gFillSamples) || !Slot(table, kSlotProbeFile, &gProbeFile) ||
        !Slot(table, kSlotGetFileInfo, &gGetFileInfo) || !Slot(table, kSlotVisOpen, &gVisOpen) ||
        !Slot(table, kSlotVisClose, &gVisClose) || !Slot(table, kSlotVisGetSize, &gVisGetSize) ||
        !Slot(table, kSlotVisPaint, &gVisPaint))
        Finish(2, "the plug-in table lacks a callback this host drives");

    HANDLE threads[] = {
        CreateThread(NULL, 0, PaintThread, &gPaint, 0, NULL),
        CreateThread(NULL, 0, DecodeThread, NULL, 0, NULL),
        CreateThread(NULL, 0, ProbeThread, NULL, 0, NULL),
        CreateThread(NULL, 0, ControlThread, NULL, 0, NULL),
        CreateThread(NULL, 0, PaintThread, &gPaint2, 0, NULL),
    };
    const DWORD threadCount = sizeof threads / sizeof threads[0];
    for (HANDLE t : threads)
        if (!t)
            Finish(2, "cannot start the host's threads");
    Watch(hangSeconds * 1000);
    InterlockedExchange(&gStop, 1);
    if (WaitForMultipleObjects(threadCount, threads, TRUE, hangSeconds * 1000) != WAIT_OBJECT_0)
        Finish(4, "hang: a host thread did not end after the last cycle");
    Finish(0, "");
    return 0;
}
