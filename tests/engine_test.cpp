// The playback engine's callbacks driven in-process with fake host tables: the host-file I/O
// bridge, the tag block and its growth, the format record and info texts, the probe, the video
// packet queue, the audio stash, and Open, FillSamples, Seek and Close on WAV data written here,
// on generated media, and on a stream that a loopback server stops sending.
#include <gtest/gtest.h>

#include "test_http_server.h"  // winsock2.h before windows.h

#include <windows.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "engine/clock.h"
#include "engine/decode.h"
#include "engine/format_info.h"
#include "engine/host_io.h"
#include "engine/media_session.h"
#include "engine/open_close.h"
#include "engine/probe_info.h"
#include "engine/seek.h"
#include "engine/session.h"
#include "engine/text_util.h"
#include "lyrics/lyrics_state.h"
#include "plugin/host_api.h"
#include "test_support.h"
#include "video/video_state.h"
#include "video/vis.h"

// ---- fake host ---------------------------------------------------------------------------------

struct FakeFile {
    std::string data;
    uint64_t pos = 0;
    DWORD kind = 0;
    int notReadyPolls = 0;     // IsDataReady answers 0 this many times; reads give 0 meanwhile
    bool endsWhileWaiting = false;  // no data comes; IsMoreToCome turns 0 once the polls are used up
    bool seekFails = false;
    bool seekStays = false;  // a seek answers success and the reads go on where they were
    DWORD readDelayMs = 0;   // each read takes this long, as from a slow disk
    uint64_t stallAt = UINT64_MAX;  // a download that stopped: nothing from here on ever comes
    int reads = 0, readyCalls = 0, seek32Calls = 0, seek64Calls = 0, tellCalls = 0;
    uint64_t lastSeekArg = 0;
};

static bool gStop;
static int gStopCalls;
static std::vector<DWORD> gAllocSizes;
static std::vector<DWORD> gResizeSizes;
static int gResizeFailAt = -1;  // the resize call (0-based) that fails; -1: none
static std::vector<std::pair<std::string, std::string>> gMessageLines;
static std::vector<std::pair<float, BOOL>> gLengthCalls;
static std::vector<DWORD> gBufferRates;
static double gHostTime = 0.0;

static DWORD WINAPI FakeVersion(void) { return 0x03080200; }
static void* WINAPI FakeAlloc(DWORD size) {
    gAllocSizes.push_back(size);
    return malloc(size);
}
static void* WINAPI FakeResize(void* block, DWORD size) {
    int call = (int)gResizeSizes.size();
    gResizeSizes.push_back(size);
    if (call == gResizeFailAt)
        return NULL;
    return realloc(block, size);
}
static BOOL WINAPI FakeStop(void) {
    gStopCalls++;
    return gStop;
}
static char* WINAPI FakeMessageLine(char* position, const char* name, const char* value) {
    gMessageLines.push_back({name, value});
    return position + 1;
}
static DWORD WINAPI FakeKind(XMPFILE file) { return file ? ((FakeFile*)file)->kind : 0; }
static uint64_t WINAPI FakeSize(XMPFILE file) { return ((FakeFile*)file)->data.size(); }
static DWORD WINAPI FakeRead(XMPFILE file, void* buffer, DWORD count) {
    FakeFile* f = (FakeFile*)file;
    f->reads++;
    if (f->readDelayMs)
        Sleep(f->readDelayMs);
    uint64_t end = std::min<uint64_t>(f->data.size(), f->stallAt);
    if (f->notReadyPolls > 0 || f->endsWhileWaiting || f->pos >= end)
        return 0;
    DWORD n = (DWORD)std::min<uint64_t>(count, end - f->pos);
    memcpy(buffer, f->data.data() + f->pos, n);
    f->pos += n;
    return n;
}
static BOOL SeekTo(FakeFile* f, uint64_t position) {
    f->lastSeekArg = position;
    if (f->seekFails)
        return FALSE;
    if (!f->seekStays)
        f->pos = position;
    return TRUE;
}
static BOOL WINAPI FakeSeek32(XMPFILE file, DWORD position) {
    ((FakeFile*)file)->seek32Calls++;
    return SeekTo((FakeFile*)file, position);
}
static BOOL WINAPI FakeSeek64(XMPFILE file, uint64_t position) {
    ((FakeFile*)file)->seek64Calls++;
    return SeekTo((FakeFile*)file, position);
}
static uint64_t WINAPI FakeTell(XMPFILE file) {
    ((FakeFile*)file)->tellCalls++;
    return ((FakeFile*)file)->pos;
}
static void WINAPI FakeBufferRate(XMPFILE, DWORD rate) { gBufferRates.push_back(rate); }
static BOOL WINAPI FakeMoreToCome(XMPFILE file) {
    FakeFile* f = (FakeFile*)file;
    if (f->endsWhileWaiting && f->notReadyPolls == 0)
        return FALSE;
    return f->pos < f->data.size();
}
static BOOL WINAPI FakeReady(XMPFILE file) {
    FakeFile* f = (FakeFile*)file;
    f->readyCalls++;
    if (f->notReadyPolls > 0) {
        f->notReadyPolls--;
        return FALSE;
    }
    return f->pos < f->stallAt;
}
static BOOL WINAPI FakeIsPlaying(void) { return TRUE; }
static double WINAPI FakePlaybackTime(void) { return gHostTime; }
static void WINAPI FakeLength(float seconds, BOOL seekable) { gLengthCalls.push_back({seconds, seekable}); }

static HostMiscFunctions gMiscTable;
static HostFileFunctions gFileTable;
static HostStatusFunctions gStatusTable;
static HostInputFunctions gInputTable;

class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        VideoInitLock();
        EngineInitLock();
        InitializeCriticalSection(&gLyricsLock);
        InitializeCriticalSection(&gFetchLock);
        // As at the plug-in's start-up: video presentation needs its shared frame.
        if (!gVideo.frame)
            gVideo.frame = av_frame_alloc();
        // tools/test.sh marks the runs under qemu-user, whose 32-bit Wine does not survive
        // frame-threaded decoding of the 1080p fixture; natively the 32-bit tree keeps them.
        const char* qemu = getenv("QUENVO_QEMU_EXIT");
        if (qemu && strcmp(qemu, "1") == 0)
            gVideoFrameThreads = false;
        gMiscTable.QueryHostVersion = FakeVersion;
        gMiscTable.AllocHostMemory = FakeAlloc;
        gMiscTable.ResizeHostMemory = FakeResize;
        gMiscTable.IsStopRequested = FakeStop;
        gMiscTable.AddMessageLine = FakeMessageLine;
        gFileTable.GetFileKind = FakeKind;
        gFileTable.GetFileSize64 = FakeSize;
        gFileTable.ReadHostFile = FakeRead;
        gFileTable.SeekHostFile32 = FakeSeek32;
        gFileTable.SeekHostFile64 = FakeSeek64;
        gFileTable.TellHostFile = FakeTell;
        gFileTable.SetBufferRate = FakeBufferRate;
        gFileTable.IsMoreToCome = FakeMoreToCome;
        gFileTable.IsDataReady = FakeReady;
        gStatusTable.IsPlaying = FakeIsPlaying;
        gStatusTable.GetPlaybackTime = FakePlaybackTime;
        gInputTable.SetLengthAndSeekable = FakeLength;
    }
    void SetUp() override {
        UseFreshTempFolder("engine");
        gHostMisc = &gMiscTable;
        gHostFile = &gFileTable;
        gHostStatus = &gStatusTable;
        gHostInput = &gInputTable;
        hostVersion = 0x03080200;
        gStop = false;
        gStopCalls = 0;
        gAllocSizes.clear();
        gResizeSizes.clear();
        gResizeFailAt = -1;
        gMessageLines.clear();
        gLengthCalls.clear();
        gBufferRates.clear();
        gHostTime = 0.0;
    }
    void TearDown() override {
        gLateAttachHook = NULL;
        Close();
    }
};

// ---- media written here ------------------------------------------------------------------------

// The 16-bit sample of frame i, channel c: a ramp that never repeats within the file.
static int16_t SampleAt(int i, int c) {
    return (int16_t)((i * 7 + c * 1000) % 30000 - 15000);
}

static void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++)
        s += (char)((v >> (8 * i)) & 0xFF);
}
static void Put16(std::string& s, uint16_t v) {
    s += (char)(v & 0xFF);
    s += (char)(v >> 8);
}

static std::string MakeWav(int rate, int channels, int frames) {
    std::string w = "RIFF";
    Put32(w, 36 + frames * channels * 2);
    w += "WAVEfmt ";
    Put32(w, 16);
    Put16(w, 1);
    Put16(w, (uint16_t)channels);
    Put32(w, rate);
    Put32(w, rate * channels * 2);
    Put16(w, (uint16_t)(channels * 2));
    Put16(w, 16);
    w += "data";
    Put32(w, frames * channels * 2);
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            Put16(w, (uint16_t)SampleAt(i, c));
    return w;
}

static bool HasLine(const std::vector<std::string>& log, const std::string& line) {
    for (const std::string& l : log)
        if (l == line)
            return true;
    return false;
}

static std::string Joined(const std::vector<std::string>& log) {
    std::string all;
    for (const std::string& l : log)
        all += l + "\n";
    return all;
}

// ---- host-file I/O bridge ----------------------------------------------------------------------

// Each call of the tick source is a second later: a wait reaches the stall bound in a few polls.
static DWORD gSteppedTicks;
static DWORD WINAPI SecondPerCall(void) {
    return gSteppedTicks += 1000;
}

TEST_F(Engine, HostFileReadEndsOnDataEndOrStop) {
    struct Case {
        const char* name;
        DWORD kind;
        size_t dataSize;
        size_t startPos;
        int notReadyPolls;
        bool endsWhileWaiting;
        bool stop;
        int expected;        // bytes, or an FFmpeg code
        int expectedReady;   // IsDataReady calls
        bool closing;        // Close wants the session's reads to give up
        bool secondPerPoll;  // a second passes between two polls
    } cases[] = {
        {"local file with bytes left", 0, 100, 40, 0, false, false, 60, 0, false, false},
        {"local file at its end: EOF without a wait", 0, 100, 100, 0, false, false, AVERROR_EOF, 0,
         false, false},
        {"end of data wins over a stop request", 0, 100, 100, 0, false, true, AVERROR_EOF, 0, false,
         false},
        {"network file: bytes after three polls", 2, 100, 0, 3, false, false, 100, 3, false, false},
        {"network file that ends while waiting", 2, 100, 0, 2, true, false, AVERROR_EOF, 2, false,
         false},
        {"network file waiting, host asks to stop", 2, 100, 0, 5, false, true, AVERROR_EXIT, 0, false,
         false},
        {"network file waiting, the track is closed", 2, 100, 0, 5, false, false, AVERROR_EXIT, 0,
         true, false},
        {"network file: bytes after nine seconds", 2, 100, 0, 9, false, false, 100, 9, false, true},
        {"network file without a byte for ten seconds", 2, 100, 0, 1000, false, false, AVERROR_EXIT,
         10, false, true},
    };
    for (const Case& c : cases) {
        FakeFile f;
        f.data.assign(c.dataSize, 'x');
        f.pos = c.startPos;
        f.kind = c.kind;
        f.notReadyPolls = c.notReadyPolls;
        f.endsWhileWaiting = c.endsWhileWaiting;
        gStop = c.stop;
        MediaSession session = {};
        session.file = &f;
        session.readsInterrupted = c.closing;
        gSteppedTicks = 0;
        gTickSource = c.secondPerPoll ? SecondPerCall : GetTickCount;
        uint8_t buffer[256];
        // A sleep only ever follows an IsDataReady of 0, so the ready count also tells the waits.
        int r = HostFileRead(&session, buffer, sizeof(buffer));
        gTickSource = GetTickCount;
        EXPECT_EQ(r, c.expected) << c.name;
        EXPECT_EQ(f.readyCalls, c.expectedReady) << c.name;
    }
}

// The stall bound counts for the whole host call: once a read gave up for want of data, the next
// reads that find none give up at once (a seek's search would otherwise wait as long again at
// every place it tries) and log nothing more. The next call (ArmReadWatch), or a byte that comes,
// starts the bound afresh.
TEST_F(Engine, HostFileStallBoundCountsForTheWholeCall) {
    FakeFile f;
    f.data.assign(1000, 'x');
    f.kind = 2;
    f.stallAt = 100;
    MediaSession session = {};
    session.file = &f;
    uint8_t buffer[256];
    gSteppedTicks = 0;
    gTickSource = SecondPerCall;
    const std::string line = "host-file: no data for 10000 ms, read given up";
    struct Step {
        const char* name;
        bool arm;        // a new host call begins
        uint64_t stallAt;
        int expected;
        int waits;       // IsDataReady calls, each followed by a sleep
        size_t logged;   // lines in the log after the step
    } steps[] = {
        {"the bytes there are", false, 100, 100, 0, 0},
        {"no byte for the bound", false, 100, AVERROR_EXIT, 10, 1},
        {"the same call reads again", false, 100, AVERROR_EXIT, 0, 1},
        {"and again", false, 100, AVERROR_EXIT, 0, 1},
        {"the next call waits anew", true, 100, AVERROR_EXIT, 10, 2},
        {"the download goes on", false, 200, 100, 0, 2},
        {"and stops again", false, 200, AVERROR_EXIT, 10, 3},
    };
    for (const Step& step : steps) {
        if (step.arm)
            ArmReadWatch(&session);
        f.stallAt = step.stallAt;
        int ready = f.readyCalls;
        EXPECT_EQ(HostFileRead(&session, buffer, sizeof(buffer)), step.expected) << step.name;
        EXPECT_EQ(f.readyCalls - ready, step.waits) << step.name;
        EXPECT_EQ(ReadLogLines(), std::vector<std::string>(step.logged, line)) << step.name;
    }
    gTickSource = GetTickCount;
}

TEST_F(Engine, HostFileSeekTargets) {
    struct Case {
        const char* name;
        int64_t offset;
        int whence;
        DWORD version;
        bool hostFails;
        int64_t expected;
        int seek32, seek64, tell;
        uint64_t seekArg;
    } cases[] = {
        {"size query passes the host's size on", 0, AVSEEK_SIZE, 0x03080200, false, 1000, 0, 0, 0, 0},
        {"SEEK_SET", 10, SEEK_SET, 0x03080200, false, 10, 0, 1, 0, 10},
        {"SEEK_CUR from 300", 50, SEEK_CUR, 0x03080200, false, 350, 0, 1, 1, 350},
        {"SEEK_END - 1", -1, SEEK_END, 0x03080200, false, 999, 0, 1, 0, 999},
        {"SEEK_CUR before the start", -301, SEEK_CUR, 0x03080200, false, -1, 0, 0, 1, 0},
        {"whence 3", 0, 3, 0x03080200, false, -1, 0, 0, 0, 0},
        {"size query with another flag", 0, AVSEEK_SIZE | AVSEEK_FORCE, 0x03080200, false, -1, 0, 0, 0, 0},
        {"older host: 32-bit seek", 20, SEEK_SET, 0x030801FF, false, 20, 1, 0, 0, 20},
        {"older host: low 32 bits", 0x100000005LL, SEEK_SET, 0x030801FF, false, 0x100000005LL, 1, 0, 0, 5},
        {"host refuses", 10, SEEK_SET, 0x03080200, true, -1, 0, 1, 0, 10},
    };
    for (const Case& c : cases) {
        FakeFile f;
        f.data.assign(1000, 'x');
        f.pos = 300;
        f.seekFails = c.hostFails;
        hostVersion = c.version;
        MediaSession session = {};
        session.file = &f;
        EXPECT_EQ(HostFileSeek(&session, c.offset, c.whence), c.expected) << c.name;
        EXPECT_EQ(f.seek32Calls, c.seek32) << c.name;
        EXPECT_EQ(f.seek64Calls, c.seek64) << c.name;
        EXPECT_EQ(f.tellCalls, c.tell) << c.name;
        if (c.seek32 + c.seek64) {
            EXPECT_EQ(f.lastSeekArg, c.seekArg) << c.name;
        }
    }
}

// ---- tag block ---------------------------------------------------------------------------------

static std::string BlockBytes(const char* block) {
    std::string bytes;
    const char* p = block;
    while (*p) {
        size_t n = strlen(p) + 1;
        bytes.append(p, n);
        p += n;
    }
    bytes += '\0';
    return bytes;
}

TEST_F(Engine, TagBlockPairs) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> stream, format;
        std::string expected;
    } cases[] = {
        {"stream title wins", {{"title", "A"}}, {{"title", "B"}}, std::string("title\0A\0\0", 9)},
        {"format title when the stream has none", {}, {{"title", "B"}}, std::string("title\0B\0\0", 9)},
        {"empty stream title hides the format's", {{"title", ""}}, {{"title", "B"}}, std::string("\0", 1)},
        {"key case ignored", {{"TITLE", "A"}}, {}, std::string("title\0A\0\0", 9)},
        {"longer key is another key", {{"title2", "A"}}, {}, std::string("\0", 1)},
        {"no tags: one zero byte", {}, {}, std::string("\0", 1)},
        {"fixed order, others left out",
         {{"comment", "c"}, {"artist", "a"}, {"encoder", "e"}},
         {{"date", "2020"}, {"title", "t"}},
         std::string("title\0t\0artist\0a\0date\0" "2020\0comment\0c\0\0", 38)},
    };
    for (const Case& c : cases) {
        FakeSession fake;
        for (auto& kv : c.stream)
            av_dict_set(fake.StreamTags(), kv.first, kv.second, AV_DICT_DONT_OVERWRITE);
        for (auto& kv : c.format)
            av_dict_set(fake.FormatTags(), kv.first, kv.second, 0);
        char* block = BuildTagBlock(&fake.session);
        ASSERT_NE(block, nullptr) << c.name;
        EXPECT_EQ(BlockBytes(block), c.expected) << c.name;
        free(block);
    }
}

TEST_F(Engine, TagBlockGrowsByDoubling) {
    FakeSession fake;
    std::string comment(1000, 'c');
    av_dict_set(fake.StreamTags(), "comment", comment.c_str(), 0);
    char* block = BuildTagBlock(&fake.session);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(gAllocSizes, std::vector<DWORD>{256});
    EXPECT_EQ(gResizeSizes, (std::vector<DWORD>{512, 1024}));
    EXPECT_EQ(BlockBytes(block).size(), 1010u);
    free(block);

    // A failed growth step gives no block at all.
    gResizeSizes.clear();
    gResizeFailAt = 1;
    EXPECT_EQ(BuildTagBlock(&fake.session), nullptr);
    EXPECT_EQ(gResizeSizes.size(), 2u);
}

// ---- format record and texts -------------------------------------------------------------------

struct CurrentFake {
    FakeSession fake;
    CurrentFake() {
        fake.session.audioDecoder = avcodec_alloc_context3(NULL);
        fake.session.audioDecoder->sample_rate = 44100;
        av_channel_layout_default(&fake.session.audioDecoder->ch_layout, 2);
        EnterCriticalSection(&gDecodeLock);
        gCurrentSession = &fake.session;
        LeaveCriticalSection(&gDecodeLock);
    }
    ~CurrentFake() {
        fake.session.format->iformat = NULL;
        EnterCriticalSection(&gDecodeLock);
        gCurrentSession = NULL;
        LeaveCriticalSection(&gDecodeLock);
    }
};

TEST_F(Engine, SetFormatResolutionAndMask) {
    struct Case {
        const char* name;
        int rawBits;
        AVSampleFormat format;
        int order;  // 0 native, 1 unspec, 2 custom
        uint64_t mask;
        WORD resolution, channelMask;
    } cases[] = {
        {"raw 24", 24, AV_SAMPLE_FMT_S32, 0, AV_CH_LAYOUT_STEREO, 3, 3},
        {"raw 25", 25, AV_SAMPLE_FMT_S32, 0, AV_CH_LAYOUT_STEREO, 4, 3},
        {"raw 12", 12, AV_SAMPLE_FMT_S16, 0, AV_CH_LAYOUT_STEREO, 2, 3},
        {"raw 8", 8, AV_SAMPLE_FMT_U8, 0, AV_CH_LAYOUT_STEREO, 1, 3},
        {"16-bit, no raw size", 0, AV_SAMPLE_FMT_S16P, 0, AV_CH_LAYOUT_STEREO, 2, 3},
        {"float, no raw size", 0, AV_SAMPLE_FMT_FLTP, 0, AV_CH_LAYOUT_STEREO, 4, 3},
        {"double, no raw size", 0, AV_SAMPLE_FMT_DBL, 0, AV_CH_LAYOUT_STEREO, 4, 3},
        {"invalid format", 0, AV_SAMPLE_FMT_NONE, 0, AV_CH_LAYOUT_STEREO, 1, 3},
        {"mask above bit 15 cut", 16, AV_SAMPLE_FMT_S16, 0, AV_CH_LAYOUT_STEREO | AV_CH_TOP_BACK_RIGHT, 2, 3},
        {"5.1 mask", 16, AV_SAMPLE_FMT_S16, 0, AV_CH_LAYOUT_5POINT1, 2, (WORD)AV_CH_LAYOUT_5POINT1},
        {"unspecified order", 16, AV_SAMPLE_FMT_S16, 1, 0, 2, 0},
        {"custom order", 16, AV_SAMPLE_FMT_S16, 2, 0, 2, 0},
    };
    for (const Case& c : cases) {
        CurrentFake current;
        AVCodecContext* d = current.fake.session.audioDecoder;
        d->bits_per_raw_sample = c.rawBits;
        d->sample_fmt = c.format;
        av_channel_layout_uninit(&d->ch_layout);
        if (c.order == 0)
            av_channel_layout_from_mask(&d->ch_layout, c.mask);
        else if (c.order == 1)
            d->ch_layout = (AVChannelLayout)AV_CHANNEL_LAYOUT_MASK(3, 0), d->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        else
            av_channel_layout_custom_init(&d->ch_layout, 3);
        HostAudioFormat record = {};
        SetFormat(&record);
        EXPECT_EQ(record.rate, 44100u) << c.name;
        EXPECT_EQ(record.channels, (DWORD)d->ch_layout.nb_channels) << c.name;
        EXPECT_EQ(record.resolution, c.resolution) << c.name;
        EXPECT_EQ(record.channelMask, c.channelMask) << c.name;
    }
}

TEST_F(Engine, WithoutSessionTheTextCallbacksWriteNothing) {
    HostAudioFormat record = {1, 2, 3, 4};
    SetFormat(&record);
    EXPECT_EQ(record.rate, 1u);
    EXPECT_EQ(record.channelMask, 4);
    char text[16] = "untouched";
    GetShortInfo(text, NULL);
    GetGeneralInfo(text);
    EXPECT_STREQ(text, "untouched");
    GetMessage(text);
    EXPECT_TRUE(gMessageLines.empty());
    EXPECT_EQ(GetTags(), nullptr);
    EXPECT_EQ(FillSamples((float*)text, 2), 0u);
    EXPECT_EQ(Seek(1000), -1.0);
    EXPECT_EQ(ReadLogLines(), (std::vector<std::string>{"cb: SetFormat", "cb: GetGeneralInfo",
                                                        "cb: GetMessage", "cb: GetTags"}));
}

TEST_F(Engine, InfoTexts) {
    static AVInputFormat noLongName;
    noLongName.name = "x";
    struct Case {
        const char* name;
        const AVInputFormat* input;
        unsigned kbps;
        int videoStream;
        std::string shortText, general;
    } cases[] = {
        {"audio with bit rate", av_find_input_format("wav"), 128, -1, "mp3 - 128kb/s - 44100hz",
         "Format\tWAV / WAVE (Waveform Audio)\rAudio codec\tmp3\rBit rate\t128 kbps\r"
         "Sample rate\t44100 hz\rChannels\t2\r"},
        {"no bit rate, with video", av_find_input_format("matroska"), 0, 1, "mp3 - 44100hz",
         "Format\tMatroska / WebM\rAudio codec\tmp3\rVideo\th264 640x360\r"
         "Sample rate\t44100 hz\rChannels\t2\r"},
        {"format without long name", &noLongName, 0, -1, "mp3 - 44100hz",
         "Format\t?\rAudio codec\tmp3\rSample rate\t44100 hz\rChannels\t2\r"},
    };
    for (const Case& c : cases) {
        CurrentFake current;
        MediaSession& s = current.fake.session;
        s.format->iformat = c.input;
        s.audioCodecName = "mp3";
        s.bitRateKbps = c.kbps;
        s.videoStream = c.videoStream;
        s.videoCodecName = "h264";
        s.videoWidth = 640;
        s.videoHeight = 360;
        char text[1024];
        GetShortInfo(text, NULL);
        EXPECT_EQ(std::string(text), c.shortText) << c.name;
        GetGeneralInfo(text);
        EXPECT_EQ(std::string(text), c.general) << c.name;
    }
}

TEST_F(Engine, InfoTextsStayBoundedWithLongNames) {
    static std::string longName(600, 'n');
    static AVInputFormat longFormat;
    longFormat.name = "x";
    longFormat.long_name = longName.c_str();
    CurrentFake current;
    MediaSession& s = current.fake.session;
    s.format->iformat = &longFormat;
    s.audioCodecName = longName.c_str();
    s.videoCodecName = longName.c_str();
    s.videoStream = 0;
    s.bitRateKbps = 4000000000u;
    char text[2048];
    memset(text, '#', sizeof(text));
    GetShortInfo(text, NULL);
    EXPECT_LT(strlen(text), kShortInfoSize);
    EXPECT_EQ(text[kShortInfoSize], '#');
    EXPECT_EQ(std::string(text).find("nnn - 4000000000kb/s - 44100hz"), (size_t)kInfoNameMax - 3);
    memset(text, '#', sizeof(text));
    GetGeneralInfo(text);
    EXPECT_LT(strlen(text), kGeneralInfoSize);
    EXPECT_EQ(text[kGeneralInfoSize], '#');
    // Every line is still there, with the names cut.
    std::string general(text);
    for (const char* label : {"Format\t", "Audio codec\t", "Video\t", "Bit rate\t", "Sample rate\t", "Channels\t2\r"})
        EXPECT_NE(general.find(label), std::string::npos) << label;
}

TEST_F(Engine, MessageLinesStreamFirstThenFormat) {
    CurrentFake current;
    av_dict_set(current.fake.StreamTags(), "title", "S", 0);
    av_dict_set(current.fake.StreamTags(), "Encoder", "E", 0);
    av_dict_set(current.fake.FormatTags(), "title", "F", 0);
    char text[4] = "";
    GetMessage(text);
    EXPECT_EQ(gMessageLines, (std::vector<std::pair<std::string, std::string>>{
                                 {"title", "S"}, {"Encoder", "E"}, {"title", "F"}}));
}

// ---- pure rules --------------------------------------------------------------------------------

TEST(TextUtil, UrlUserInfoIsHidden) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://user:secret@example.com/a.mp3", "http://***@example.com/a.mp3"},
        {"https://user@host:8443/x?y=z@w", "https://***@host:8443/x?y=z@w"},
        {"http://a:p@ss@host/", "http://***@host/"},
        {"http://host/path@x", "http://host/path@x"},
        {"C:\\music\\a@b.mp3", "C:\\music\\a@b.mp3"},
        {"ftp://host", "ftp://host"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RedactUrl(c.in, "?"), c.out) << c.in;
    EXPECT_EQ(RedactUrl(NULL, "(null)"), "(null)");
}

TEST(TextUtil, ProbeThreshold) {
    EXPECT_FALSE(ProbeAccepts(true, 24));
    EXPECT_TRUE(ProbeAccepts(true, 25));
    EXPECT_FALSE(ProbeAccepts(false, 100));
}

TEST(TextUtil, Id3v2TagLengthAsTheProbeReckonsIt) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t length;
    } cases[] = {
        {"version 3, 300000 bytes", std::string("ID3\x03\0\0\x00\x12\x27\x60", 10), 300010},
        {"version 4 with a footer", std::string("ID3\x04\0\x10\x00\x00\x01\x00", 10), 148},
        {"largest size", std::string("ID3\x02\0\0\x7F\x7F\x7F\x7F", 10), 0x0FFFFFFF + 10},
        {"nine bytes", std::string("ID3\x03\0\0\0\0\x01", 9), 0},
        {"not ID3", std::string("ID4\x03\0\0\0\0\x01\0", 10), 0},
        {"version FF", std::string("ID3\xFF\0\0\0\0\x01\0", 10), 0},
        {"revision FF", std::string("ID3\x03\xFF\0\0\0\x01\0", 10), 0},
        {"size byte with bit 7", std::string("ID3\x03\0\0\0\x80\x01\0", 10), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Id3v2TagLength((const unsigned char*)c.bytes.data(), c.bytes.size()), c.length) << c.name;
}

TEST(TextUtil, CertificatePemLayout) {
    std::string der(100, '\xff');
    std::string pem = CertificatePem((const unsigned char*)der.data(), der.size());
    std::string body(133, '/');
    body += "w==";  // 100 bytes: 33 groups of three and one byte left over
    std::string expected = "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 64) + "\n" +
                           body.substr(64, 64) + "\n" + body.substr(128) + "\n" +
                           "-----END CERTIFICATE-----\n";
    EXPECT_EQ(pem, expected);
}

TEST(TextUtil, MatroskaDurationTag) {
    struct Case {
        const char* text;
        double seconds;  // -1: refused
    } cases[] = {
        {"00:00:05.000000000", 5.0},
        {"00:01:00.007000000", 60.007},
        {"01:02:03.5", 3723.5},
        {"123:00:00", 442800.0},
        {"0:00:07", 7.0},
        {"00:00:05.", -1},
        {"00:60:00.0", -1},
        {"00:00:60.0", -1},
        {"00:0:05.0", -1},
        {"1234567890:00:00", -1},  // more hour digits than any length has
        {":00:05", -1},
        {"00:00:05.0 ", -1},
        {"", -1},
        {NULL, -1},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(ParseDurationTag(c.text), c.seconds, 1e-9) << (c.text ? c.text : "(null)");
}

TEST(TextUtil, MatroskaStatisticsNumber) {
    struct Case {
        const char* text;
        double value;  // -1: refused
    } cases[] = {
        {"150749", 150749.0}, {"0", 0.0}, {"999999999999999", 999999999999999.0},
        {"1000000000000000", -1}, {"-5", -1}, {"12 ", -1}, {"1.5", -1}, {"", -1}, {NULL, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseWholeNumber(c.text), c.value) << (c.text ? c.text : "(null)");
}

// ---- probe -------------------------------------------------------------------------------------

TEST_F(Engine, ProbeFileThresholdsAndLogLine) {
    struct Case {
        const char* name;
        const char* path;
        std::string data;
        BOOL expected;
        const char* logLine;  // NULL: nothing logged
    } cases[] = {
        {"15 bytes: refused unlogged", "a.wav", MakeWav(8000, 1, 100).substr(0, 15), FALSE, NULL},
        {"16 bytes of text: probed, no format", NULL, "sixteen bytes!!!", FALSE, "check: ? -> none score=0"},
        {"WAV header", "t.wav", MakeWav(8000, 1, 100), TRUE, "check: t.wav -> wav score=99"},
        {"URL with user-info", "http://me:pw@h/t.wav", MakeWav(8000, 1, 100), TRUE, "check: http://***@h/t.wav -> wav score=99"},
    };
    for (const Case& c : cases) {
        UseFreshTempFolder("probe");
        FakeFile f;
        f.data = c.data;
        EXPECT_EQ(ProbeFile(c.path, &f), c.expected) << c.name;
        EXPECT_EQ(f.pos, 0u) << c.name << ": rewound";
        EXPECT_EQ(f.seek32Calls, 1) << c.name;
        std::vector<std::string> log = ReadLogLines();
        if (c.logLine)
            EXPECT_EQ(log, std::vector<std::string>{c.logLine}) << c.name;
        else
            EXPECT_TRUE(log.empty()) << c.name;
    }
}

// ---- video packet queue ------------------------------------------------------------------------

static AVPacket* SomePacket(void) {
    AVPacket* p = av_packet_alloc();
    av_new_packet(p, 16);
    return p;
}

// A packet that only says how large it is: the queue counts sizes and never reads the data, so
// the test needs no hundreds of MiB (it also runs as a 32-bit process).
static AVPacket* PacketOf(int size, bool key) {
    AVPacket* p = av_packet_alloc();
    p->size = size;
    if (key)
        p->flags |= AV_PKT_FLAG_KEY;
    return p;
}

TEST_F(Engine, VideoQueueHoldsUpToItsByteCap) {
    EnterCriticalSection(&gVideo.lock);
    gVideo.active = 1;
    gVideo.streamIndex = 0;
    LeaveCriticalSection(&gVideo.lock);
    // Far more than the 601 packets a count once allowed: small packets never meet the cap.
    for (int i = 0; i < 5000; i++)
        VideoQueuePush(SomePacket());
    EXPECT_EQ(gVideo.count, 5000);
    EXPECT_EQ(gVideo.queueBytes, 5000 * (16 + kVideoNodeOverhead));
    VideoReset();

    // 1 MiB pictures: 127 of them and their nodes fit in 128 MiB, the 128th does not.
    const int mib = 1 << 20;
    for (int i = 0; i < 127; i++)
        VideoQueuePush(PacketOf(mib, i == 0));
    EXPECT_EQ(gVideo.count, 127);
    EXPECT_EQ(gVideo.queueBytes, 127 * (mib + kVideoNodeOverhead));
    UseFreshTempFolder("queue");
    VideoQueuePush(PacketOf(mib, false));
    EXPECT_EQ(gVideo.count, 127);
    // After a refusal every picture up to the next keyframe goes, even one that would fit: its
    // decoder would decode garbage from the gap.
    VideoQueuePush(PacketOf(16, false));
    EXPECT_EQ(gVideo.count, 127);
    std::vector<std::string> log = ReadLogLines();
    ASSERT_EQ(log.size(), 1u) << Joined(log);
    EXPECT_EQ(log[0], "video queue full (127 packets, " +
                          std::to_string(127 * (mib + kVideoNodeOverhead)) +
                          " bytes): packets dropped until the next keyframe, 1 since the seek or "
                          "attach");
    // The video thread takes one; a keyframe that fits is queued again, and what follows it.
    VideoPacketNode* taken = VideoQueueTake(gVideo.generation);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(gVideo.queueBytes, 126 * (mib + kVideoNodeOverhead));
    VideoQueuePush(PacketOf(16, false));
    EXPECT_EQ(gVideo.count, 126);
    VideoQueuePush(PacketOf(mib, true));
    VideoQueuePush(PacketOf(16, false));
    EXPECT_EQ(gVideo.count, 128);
    // A picture the decoder refused for now goes back first, counted again.
    VideoQueuePutBack(taken, gVideo.generation);
    EXPECT_EQ(gVideo.count, 129);
    EXPECT_EQ(gVideo.head, taken);
    EXPECT_EQ(gVideo.queueBytes, 128 * (mib + kVideoNodeOverhead) + 16 + kVideoNodeOverhead);
    EXPECT_EQ(ReadLogLines().size(), 1u) << "one line per refusal that begins a drop";

    // Reset keeps presentation on and the resynchronisation flag; only the queue, its drop and
    // the end flag go, and the generation moves on (the video thread's side is its own to reset).
    VideoQueuePush(PacketOf(200 * mib, true));  // refused: the drop begins
    EnterCriticalSection(&gVideo.lock);
    gVideo.resyncPending = 1;
    gVideo.inputEnded = 1;
    LONG generation = gVideo.generation;
    LeaveCriticalSection(&gVideo.lock);
    EXPECT_EQ(gVideo.dropUntilKeyframe, 1);
    VideoReset();
    EXPECT_EQ(gVideo.generation, generation + 1);
    EXPECT_EQ(gVideo.count, 0);
    EXPECT_EQ(gVideo.queueBytes, 0);
    EXPECT_EQ(gVideo.dropUntilKeyframe, 0);
    EXPECT_EQ(gVideo.head, nullptr);
    EXPECT_EQ(gVideo.tail, nullptr);
    EXPECT_EQ(gVideo.active, 1);
    EXPECT_EQ(gVideo.resyncPending, 1);
    EXPECT_EQ(gVideo.inputEnded, 0);

    // One picture larger than the whole cap still gets into an empty queue.
    VideoQueuePush(PacketOf(200 * mib, false));
    EXPECT_EQ(gVideo.count, 1);
    VideoAttach(NULL);  // the same as a clear
    EXPECT_EQ(gVideo.active, 0);
    EXPECT_EQ(gVideo.count, 0);
    EXPECT_EQ(gVideo.queueBytes, 0);
    EXPECT_EQ(gVideo.resyncPending, 0);

    VideoQueuePush(SomePacket());  // refused while presentation is off
    EXPECT_EQ(gVideo.count, 0);
    EXPECT_EQ(gVideo.head, nullptr);
}

TEST_F(Engine, StashKeepsEightOldestFirst) {
    MediaSession session = {};
    session.packet = av_packet_alloc();
    for (int i = 0; i < 9; i++) {
        av_new_packet(session.packet, 4);
        session.packet->pts = i;
        StashAudioPacket(&session);
        EXPECT_EQ(session.packet->size, 0) << "packet " << i << " moved out";
    }
    EXPECT_EQ(session.stashCount, 8);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(session.stash[i]->pts, i);
    for (int i = 0; i < 8; i++)
        av_packet_free(&session.stash[i]);
    av_packet_free(&session.packet);
}

// ---- open, play, seek, close -------------------------------------------------------------------

static std::vector<float> PlayAll(DWORD chunk, size_t limit) {
    std::vector<float> out;
    std::vector<float> buffer(chunk);
    for (;;) {
        DWORD n = FillSamples(buffer.data(), chunk);
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        if (n < chunk || out.size() >= limit)
            return out;
    }
}

TEST_F(Engine, OpenPlaysWavSampleForSampleAndCloses) {
    const int rate = 11025, frames = rate * 3;
    FakeFile f;
    f.data = MakeWav(rate, 2, frames);
    EXPECT_EQ(Open("C:\\music\\tone.wav", &f), 1u);
    ASSERT_EQ(gLengthCalls.size(), 1u);
    EXPECT_FLOAT_EQ(gLengthCalls[0].first, 3.0f);
    EXPECT_EQ(gLengthCalls[0].second, TRUE);
    EXPECT_TRUE(gBufferRates.empty());

    HostAudioFormat record = {};
    SetFormat(&record);
    EXPECT_EQ(record.rate, (DWORD)rate);
    EXPECT_EQ(record.channels, 2u);
    EXPECT_EQ(record.resolution, 2);

    std::vector<float> all = PlayAll(1000, SIZE_MAX);
    ASSERT_EQ(all.size(), (size_t)frames * 2);
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < 2; c++)
            ASSERT_EQ(all[i * 2 + c], SampleAt(i, c) / 32768.0f) << "frame " << i << " channel " << c;
    EXPECT_EQ(FillSamples(all.data(), 10), 0u);
    Close();

    std::vector<std::string> log = ReadLogLines();
    EXPECT_EQ(log.front(), "cb: Open(C:\\music\\tone.wav, file=" + [&] {
        char p[32];
        snprintf(p, sizeof(p), "%p", (void*)&f);
        return std::string(p);
    }() + ")");
    EXPECT_TRUE(HasLine(log, "open ok: format=wav streams=1 file=C:\\music\\tone.wav")) << Joined(log);
    EXPECT_TRUE(HasLine(log, "video scan: candidate stream idx=-1")) << Joined(log);
    EXPECT_TRUE(HasLine(log, "OPEN: vstream=-1 audio=pcm_s16le dur=3.000 seekable=1")) << Joined(log);
    EXPECT_EQ(log.back(), "cb: Close");
    EXPECT_EQ(gCurrentSession, nullptr);
}

TEST_F(Engine, NetworkFileTellsTheBufferRate) {
    FakeFile f;
    f.kind = 2;
    f.data = MakeWav(11025, 1, 11025);  // 176.4 kbit/s
    EXPECT_EQ(Open("net.wav", &f), 1u);
    EXPECT_EQ(gBufferRates, std::vector<DWORD>{176 * 125});
}

TEST_F(Engine, UrlThatFfmpegCannotOpenFallsBackToTheHostFileWithoutItsPassword) {
    FakeFile f;
    f.data = MakeWav(8000, 1, 8000);
    // A scheme FFmpeg has no protocol for: the direct open fails at once.
    EXPECT_EQ(Open("nosuch://me:hunter2@127.0.0.1:1/x.wav", &f), 1u);
    std::vector<std::string> log = ReadLogLines();
    std::string all = Joined(log);
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
    EXPECT_TRUE(HasLine(log, "open ok: format=wav streams=1 file=nosuch://***@127.0.0.1:1/x.wav")) << all;
    size_t failed = all.find("direct-net failed -");
    ASSERT_NE(failed, std::string::npos) << all;
    EXPECT_NE(all.find(", using XMPFILE layer\n", failed), std::string::npos) << all;
}

TEST_F(Engine, OpenFailures) {
    FakeFile junk;
    junk.data.assign(5000, '\x01');
    EXPECT_EQ(Open("junk.bin", &junk), 0u);
    EXPECT_EQ(gCurrentSession, nullptr);
    EXPECT_TRUE(gLengthCalls.empty());
    std::vector<std::string> log = ReadLogLines();
    ASSERT_EQ(log.size(), 2u) << Joined(log);
    EXPECT_EQ(log[1].rfind("open_input FAILED -", 0), 0u) << log[1];

    UseFreshTempFolder("nofile");
    EXPECT_EQ(Open(NULL, NULL), 0u);
    log = ReadLogLines();
    ASSERT_EQ(log.size(), 3u) << Joined(log);
    EXPECT_EQ(log[0], "cb: Open((null), file=" + [] {
        char p[32];
        snprintf(p, sizeof(p), "%p", (void*)NULL);
        return std::string(p);
    }() + ")");
    EXPECT_EQ(log[1].rfind("direct-net failed -", 0), 0u) << log[1];
    EXPECT_EQ(log[2], "open: no XMPFILE and direct open failed");
}

TEST_F(Engine, SeekContinuesAtTheTarget) {
    const int rate = 8000, frames = rate * 10;
    FakeFile f;
    f.data = MakeWav(rate, 2, frames);
    ASSERT_EQ(Open("ten.wav", &f), 1u);
    std::vector<float> head = PlayAll(2000, 4000);
    gHostTime = 0.25;
    UseFreshTempFolder("seek");
    EXPECT_DOUBLE_EQ(Seek(7250), 7.25);
    std::vector<float> after = PlayAll(200, 200);
    ASSERT_EQ(after.size(), 200u);
    const int first = 58000;  // 7.25 s at 8 kHz
    for (int i = 0; i < 100; i++)
        for (int c = 0; c < 2; c++)
            ASSERT_EQ(after[i * 2 + c], SampleAt(first + i, c) / 32768.0f) << "frame " << i;
    std::vector<std::string> log = ReadLogLines();
    EXPECT_EQ(log[0], "seek: begin pos=7250 t=7.250");
    EXPECT_EQ(log[1], "seek: ok pos=7250 t=7.250 (gran=0.001, xmp-now=0.250)");

    // A seek to 0 leaves no skip and plays from the first frame.
    gHostStatus = NULL;
    UseFreshTempFolder("seek0");
    EXPECT_EQ(Seek(0), 0.0);
    after = PlayAll(20, 20);
    EXPECT_EQ(after[0], SampleAt(0, 0) / 32768.0f);
    log = ReadLogLines();
    EXPECT_EQ(log[1], "seek: ok pos=0 t=0.000 (gran=0.001, xmp-now=-999.000)");
}

TEST_F(Engine, SeekRefusals) {
    // Back from 5 s to 0.5 s: the start of the file is no longer in FFmpeg's buffer, so every
    // strategy needs the host's seek.
    struct Case {
        const char* name;
        DWORD kind;
        bool hostSeekFails;
        std::vector<std::string> lines;
    } cases[] = {
        {"not seekable", 3, false,
         {R"(seek: begin pos=500 t=0\.500)", R"(seek: not seekable \(pos=500 t=0\.500\))"}},
        {"every strategy fails", 0, true,
         {R"(seek: begin pos=500 t=0\.500)", R"(seek: timebase retry -> -\d+ \(t=0\.50 ts=4000\))",
          R"(seek: seek_file retry -> -\d+ \(t=0\.50\))",
          R"(seek: FAILED all strategies \(pos=500 t=0\.500, xmp-now=1\.500\))"}},
    };
    for (const Case& c : cases) {
        FakeFile f;
        f.kind = c.kind;
        f.data = MakeWav(8000, 2, 80000);
        ASSERT_EQ(Open("ten.wav", &f), 1u) << c.name;
        std::vector<float> before = PlayAll(4000, 80000);
        f.seekFails = c.hostSeekFails;
        gHostTime = 1.5;
        UseFreshTempFolder("refuse");
        unsigned left = gCurrentSession->samplesFilled - gCurrentSession->samplesRead;
        ASSERT_GT(left, 0u) << c.name;
        EXPECT_EQ(Seek(500), -1.0) << c.name;
        std::vector<std::string> log = ReadLogLines();
        ASSERT_EQ(log.size(), c.lines.size()) << c.name << "\n" << Joined(log);
        for (size_t i = 0; i < log.size(); i++)
            EXPECT_TRUE(std::regex_match(log[i], std::regex(c.lines[i]))) << c.name << ": " << log[i];
        // Nothing was reset: the floats already converted are still handed out.
        EXPECT_EQ(gCurrentSession->samplesFilled - gCurrentSession->samplesRead, left) << c.name;
        std::vector<float> next = PlayAll(left, left);
        for (unsigned i = 0; i < left / 2; i++)
            ASSERT_EQ(next[i * 2], SampleAt(40000 + i, 0) / 32768.0f) << c.name << " frame " << i;
        Close();
    }
}

TEST_F(Engine, GetFileInfoLengthAndTags) {
    FakeFile f;
    f.data = MakeWav(8000, 1, 20000);
    float* length = NULL;
    char* tags = NULL;
    EXPECT_TRUE(GetFileInfo("info.wav", &f, &length, &tags));
    ASSERT_NE(length, nullptr);
    EXPECT_FLOAT_EQ(*length, 2.5f);
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(tags[0], '\0');
    free(length);
    free(tags);
    EXPECT_EQ(ReadLogLines()[0], "cb: GetFileInfo(info.wav)");

    FakeFile junk;
    junk.data.assign(3000, '\x02');
    length = (float*)1;
    EXPECT_FALSE(GetFileInfo("junk", &junk, &length, &tags));
    EXPECT_EQ(length, (float*)1);
}

// ---- generated media (tests/make_media.py) -----------------------------------------------------

static bool ReadMedia(const char* name, std::string* data) {
    const char* folder = getenv("QUENVO_MEDIA");
    return folder && ReadFileBytes(std::string(folder) + "/" + name, data);
}

TEST_F(Engine, VideoPacketsAreQueuedWithoutACountBound) {
    FakeFile f;
    if (!ReadMedia("long-video.mkv", &f.data))
        GTEST_SKIP() << "QUENVO_MEDIA does not hold long-video.mkv";
    ASSERT_EQ(Open("long-video.mkv", &f), 1u);
    ASSERT_EQ(gVideo.active, 1);
    // The host's clock stands at 0, so a running video thread takes only the first pictures; the
    // 750 of the file far outnumber the 601 a count once allowed, and stay under the byte cap.
    std::vector<float> buffer(800);
    ASSERT_EQ(FillSamples(buffer.data(), 800), 800u);
    EXPECT_GT(gVideo.count, 0);
    std::vector<float> all = PlayAll(800, SIZE_MAX);
    EXPECT_EQ(all.size() + 800, 30u * 8000);
    EXPECT_GT(gVideo.count, 700);
    EXPECT_LE(gVideo.count, 750);
    EXPECT_EQ(gVideo.dropUntilKeyframe, 0);
    LONG bytes = 0;
    EnterCriticalSection(&gVideo.lock);
    for (VideoPacketNode* node = gVideo.head; node; node = node->next)
        bytes += node->packet->size + kVideoNodeOverhead;
    LeaveCriticalSection(&gVideo.lock);
    EXPECT_EQ(gVideo.queueBytes, bytes);
    EXPECT_EQ(gVideo.inputEnded, 1);
    Close();
    EXPECT_EQ(gVideo.active, 0);
    EXPECT_EQ(gVideo.count, 0);
    EXPECT_EQ(gVideo.decoder, nullptr);
}

// The source second of a frame of the ramp fixtures (tests/make_media.py): channel 1 steps up by
// 1/32 once a second from -0.4.
static int RampSecond(const float* frame) {
    return (int)lround((frame[1] + 0.4) * 32);
}

TEST_F(Engine, SeekThatDoesNotReachItsTargetFails) {
    // A host file that says yes to every seek and stays where it was, as a stream that can't go
    // back does: the demultiplexer reads on at 5 s and more while it believes it is at 1 s. The
    // audio's own times tell, the seek fails, and the audio goes on where the host was.
    FakeFile f;
    if (!ReadMedia("ramp-pcm.mka", &f.data))
        GTEST_SKIP() << "QUENVO_MEDIA does not hold ramp-pcm.mka";
    ASSERT_EQ(Open("ramp-pcm.mka", &f), 1u);
    std::vector<float> head = PlayAll(1000, 5 * 8000 * 2);
    ASSERT_EQ(head.size(), 5u * 8000 * 2);
    f.seekStays = true;
    UseFreshTempFolder("stays");
    EXPECT_EQ(Seek(1000), -1.0);
    std::vector<std::string> log = ReadLogLines();
    std::string all = Joined(log);
    EXPECT_NE(all.find("seek: the audio where it landed begins at "), std::string::npos) << all;
    EXPECT_TRUE(HasLine(log, "seek: FAILED, the target was not reached (pos=1000 t=1.000); back at "
                             "5.000")) << all;
    std::vector<float> after = PlayAll(1000, 1000);
    ASSERT_EQ(after.size(), 1000u);
    EXPECT_GE(RampSecond(&after[0]), 5) << "the audio went back to where the seek was asked for";
}

// The source frame (at 8 kHz) that a stereo frame of the ramp fixtures carries: channel 1 tells
// the second, channel 0 the place within it.
static long RampFrame(const float* frame) {
    return lround((RampSecond(frame) + (frame[0] + 0.45) / 0.9) * 8000);
}

TEST_F(Engine, SkipThatReadsLongStopsTakingPictures) {
    // From the only keyframe to 12 s of 1080p (3 MB) through a disk that takes 10 ms a read: the
    // reading goes on past the 100 ms bound with more than 2 MiB of pictures kept, so the pictures
    // are dropped unread from there, the audio still comes back at the target in the same call,
    // and the video waits for a keyframe (this file has none after 0), since a decoder fed the
    // gap would decode garbage. The host's clock stands at 0, so the video thread decodes no
    // more than the first pictures.
    FakeFile f;
    if (!ReadMedia("one-keyframe-1080p.mkv", &f.data))
        GTEST_SKIP() << "QUENVO_MEDIA does not hold one-keyframe-1080p.mkv";
    ASSERT_EQ(Open("one-keyframe-1080p.mkv", &f), 1u);
    ASSERT_GE(gCurrentSession->videoStream, 0);
    AVStream* video = gCurrentSession->format->streams[gCurrentSession->videoStream];
    std::vector<float> buffer(1000);
    ASSERT_EQ(FillSamples(buffer.data(), 1000), 1000u);
    f.readDelayMs = 10;
    UseFreshTempFolder("slow");
    ASSERT_EQ(Seek(12000), 12.0);
    ASSERT_EQ(FillSamples(buffer.data(), 1000), 1000u);
    EXPECT_EQ(RampFrame(&buffer[0]), 12 * 8000);
    EXPECT_EQ(RampFrame(&buffer[998]), 12 * 8000 + 499);
    std::vector<std::string> log = ReadLogLines();
    std::regex told(R"(seek: pictures before 12\.000 s dropped after \d+ ms of reading; )"
                    R"(the video resumes at the next keyframe)");
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [&](const std::string& line) { return std::regex_match(line, told); }))
        << Joined(log);
    EXPECT_EQ(video->discard, AVDISCARD_DEFAULT) << "the video is read again after the target";
    f.readDelayMs = 0;
    LONG queued = gVideo.count;
    std::vector<float> more = PlayAll(1000, 8000 * 2);
    ASSERT_EQ(more.size(), 8000u * 2);
    EXPECT_EQ(gVideo.dropUntilKeyframe, 1);
    EXPECT_GT(gVideo.queueDropped, 0u) << "no picture after the target was read";
    EXPECT_LE(gVideo.count, queued) << "a picture after the gap reached the queue";
}

TEST_F(Engine, SkipStartsTheVideoAtTheTargetsOwnKeyframe) {
    // Keyframes at each whole second; the AAC is read from 0.5 s before the target. A target of
    // 3.2 s lands on the keyframe of 2 s, and the one of 3 s, which the reading meets before the
    // target, starts the video afresh (a generation of its own): the pictures of 2 s to 3 s are
    // never decoded. A target of 3.7 s lands on the keyframe of 3 s itself.
    FakeFile f;
    if (!ReadMedia("keyframes-aac.mkv", &f.data))
        GTEST_SKIP() << "QUENVO_MEDIA does not hold keyframes-aac.mkv";
    ASSERT_EQ(Open("keyframes-aac.mkv", &f), 1u);
    ASSERT_GE(gCurrentSession->videoStream, 0);
    std::vector<float> buffer(1000);
    ASSERT_EQ(FillSamples(buffer.data(), 1000), 1000u);
    const struct {
        DWORD ms;
        LONG generations;
    } cases[] = {{3200, 2}, {3700, 1}, {6200, 2}};
    for (const auto& c : cases) {
        LONG before = gVideo.generation;
        ASSERT_EQ(Seek(c.ms), c.ms * 0.001);
        ASSERT_EQ(FillSamples(buffer.data(), 1000), 1000u);
        EXPECT_EQ(gCurrentSession->skipping, 0) << c.ms;
        EXPECT_EQ(gVideo.generation - before, c.generations) << c.ms;
    }
}

// Zeroes the sync code of every FLAC frame of ramp17.mka (192 samples at 8 kHz; the short last
// one stays): each packet then reaches the decoder on its own and is refused.
static size_t DamageEveryFlacFrame(std::string* data) {
    size_t zeroed = 0;
    const std::string header("\xff\xf8\x14", 3);
    for (size_t at = data->find(header); at != std::string::npos; at = data->find(header, at)) {
        data->replace(at, 2, 2, '\0');
        zeroed++;
    }
    return zeroed;
}

TEST_F(Engine, AudioThatIsAllDamagedEndsAtTheEndOfTheFileOrAfterTenSecondsOfAStream) {
    std::string damaged;
    if (!ReadMedia("ramp17.mka", &damaged))
        GTEST_SKIP() << "QUENVO_MEDIA does not hold ramp17.mka";
    ASSERT_EQ(DamageEveryFlacFrame(&damaged), 708u);
    struct Case {
        const char* what;
        DWORD kind;
        bool endless;                 // taken for a stream without end, as a live stream is
        size_t floats;                // delivered in all
        const char* givenUp;          // the log's line, NULL: none
        const char* ended;
    } cases[] = {
        // A file ends: decoded to its end, as ffmpeg decodes it, where the short last frame (64
        // samples) plays.
        {"local file", 0, false, 128, NULL, "decode: audio ended, 708 damaged packets dropped"},
        {"network file", 2, false, 128, NULL, "decode: audio ended, 708 damaged packets dropped"},
        // Given up once 10 s of the stream went by without a frame (the packet at 417 x 24 ms).
        {"endless stream", 3, true, 0,
         "decode: nothing decoded from 0.000 s to 10.008 s, audio given up",
         "decode: audio ended, 418 damaged packets dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UseFreshTempFolder("damage");
        FakeFile f;
        f.data = damaged;
        f.kind = c.kind;
        ASSERT_EQ(Open("ramp17.mka", &f), 1u);
        EXPECT_EQ(gCurrentSession->endKnown, 1);
        if (c.endless)
            gCurrentSession->endKnown = 0;
        std::vector<float> all = PlayAll(4096, SIZE_MAX);
        ASSERT_EQ(all.size(), c.floats);
        if (c.floats > 0) {
            EXPECT_EQ(RampFrame(&all[0]), 17 * 8000 - 64);
            EXPECT_EQ(RampFrame(&all[c.floats - 2]), 17 * 8000 - 1);
        }
        float more[2];
        EXPECT_EQ(FillSamples(more, 2), 0u);
        std::vector<std::string> log = ReadLogLines();
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& line) {
                                    return line.find("audio given up") != std::string::npos;
                                }),
                  c.givenUp ? 1 : 0)
            << Joined(log);
        if (c.givenUp) {
            EXPECT_TRUE(HasLine(log, c.givenUp)) << Joined(log);
        }
        EXPECT_TRUE(HasLine(log, c.ended)) << Joined(log);
        Close();
    }
}

// Decodes on a thread of its own until a decode call waits for data that never comes (the count
// stands still), then closes the track; returns how long Close took and the floats delivered.
static DWORD CloseWhileADecodeCallWaits(size_t* delivered) {
    std::atomic<size_t> floats{0};
    std::thread decoding([&] {
        std::vector<float> buffer(4096);
        DWORD n;
        do {
            n = FillSamples(buffer.data(), 4096);
            floats += n;
        } while (n == 4096);
    });
    // The first call may take a while on a busy machine; the stillness counts from its floats.
    for (DWORD start = GetTickCount(); floats == 0 && GetTickCount() - start < 10000;)
        Sleep(20);
    size_t seen = 0;
    for (DWORD still = GetTickCount(); GetTickCount() - still < 500;) {
        Sleep(20);
        if (floats != seen) {
            seen = floats;
            still = GetTickCount();
        }
    }
    DWORD before = GetTickCount();
    Close();
    DWORD took = GetTickCount() - before;
    decoding.join();
    *delivered = floats;
    return took;
}

// A network host file whose download stopped half-way: the decode call that waits for the rest
// gives up as soon as the track is closed, not when the stall bound ends it. (Not seekable, and
// long enough for the 64 KiB that FFmpeg's WAV reader looks at first, so that the open itself
// does not wait for the bound.)
TEST_F(Engine, CloseEndsAReadThatWaitsOnAStalledHostFile) {
    const int rate = 8000, frames = rate * 16;
    FakeFile f;
    f.data = MakeWav(rate, 2, frames);
    f.kind = 3;
    f.stallAt = f.data.size() / 2;
    ASSERT_EQ(Open("C:\\music\\stalls.wav", &f), 1u);
    size_t floats = 0;
    DWORD took = CloseWhileADecodeCallWaits(&floats);
    EXPECT_LT(took, kHostFileStallMs / 2) << "Close waited for the stall bound";
    EXPECT_GT(floats, 0u);
    EXPECT_LE(floats, (size_t)frames);  // half the file's floats at most
    std::string log = Joined(ReadLogLines());
    EXPECT_EQ(log.find("no data for"), std::string::npos) << log;
}

TEST_F(Engine, CloseEndsAReadThatWaitsOnTheNetwork) {
    std::string mp3;
    if (!ReadMedia("tone.mp3", &mp3))
        GTEST_SKIP() << "QUENVO_MEDIA does not hold tone.mp3";
    WSADATA winsock;
    ASSERT_EQ(WSAStartup(0x0202, &winsock), 0);
    {
        // The whole file, announced as longer, then silence with the connection open.
        TestHttpServer server([&](const std::string&) {
            ServerReply reply;
            reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: " +
                            std::to_string(mp3.size() + 100000) + "\r\n\r\n" + mp3};
            reply.ending = ServerReply::kStall;
            return reply;
        });
        ASSERT_TRUE(server.Listening());
        std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/tone.mp3";
        ASSERT_EQ(Open(url.c_str(), NULL), 2u);
        size_t floats = 0;
        DWORD took = CloseWhileADecodeCallWaits(&floats);
        EXPECT_LT(took, kDirectStallMs / 2) << "Close waited for the stall bound";
        EXPECT_NEAR((double)floats, 3.0 * 44100 * 2, 2 * 1152 * 2);
        std::string log = Joined(ReadLogLines());
        EXPECT_EQ(log.find("direct-net: no data for"), std::string::npos) << log;
        server.Stop();
    }
    WSACleanup();
}

// A game-music seek emulates up to its target, seconds of work for FM music (test.vgz: 89.6 s that
// emulate at some ten to forty times real time, far slower under emulation). The host's stop
// request and Close end it; the seek fails, and a track that it left part-way does not play on.
TEST_F(Engine, StopRequestOrCloseEndsALongGameMusicSeek) {
    std::string vgz;
    if (!ReadMedia("gme-test.vgz", &vgz))
        GTEST_SKIP() << "QUENVO_MEDIA does not hold gme-test.vgz";
    for (bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "Close" : "stop request");
        UseFreshTempFolder("engine");
        FakeFile f;
        f.data = vgz;
        ASSERT_EQ(Open("test.vgz", &f), 1u);
        double result = 0.0;
        std::thread seeking([&] { result = Seek(89000); });
        Sleep(300);
        DWORD asked = GetTickCount();
        if (byClose)
            Close();
        else
            gStop = true;
        seeking.join();
        DWORD took = GetTickCount() - asked;
        EXPECT_EQ(result, -1.0);
        EXPECT_LT(took, 5000u) << "the seek went on after it was asked to stop";
        std::vector<std::string> log = ReadLogLines();
        EXPECT_TRUE(HasLine(log, "seek: begin pos=89000 t=89.000")) << Joined(log);
        if (!byClose) {
            float buffer[64];
            EXPECT_EQ(FillSamples(buffer, 64), 0u) << "the track played on from where the seek stopped";
        }
        Close();
        gStop = false;
    }
}

// ---- Close beside a late video attach ----------------------------------------------------------

static HANDLE gCloseThread;

static DWORD WINAPI CloseOnItsOwnThread(void*) {
    Close();
    return 0;
}

// Wine counts the owner and every thread waiting for a critical section in LockCount (-1 when it
// is free), so above 0 another thread waits while this one holds it.
static bool DecodeLockHasWaiter(void) {
    return gDecodeLock.LockCount > 0;
}

// Runs inside the late attach, with the decode lock held: Close starts on a thread of its own and
// gets as far as it can before the attach goes on, to its end or to the wait for the decode lock.
static void CloseInsideLateAttach(MediaSession*) {
    gLateAttachHook = NULL;
    gCloseThread = CreateThread(NULL, 0, CloseOnItsOwnThread, NULL, 0, NULL);
    for (int ms = 0; ms < 10000 && !DecodeLockHasWaiter(); ms++)
        if (WaitForSingleObject(gCloseThread, 1) == WAIT_OBJECT_0)
            break;
}

// Opens late-video.ts as a broadcast, with no video stream yet: an open that can seek would find
// the stream at the file's end. False when the medium is missing (the test is skipped).
static bool OpenLateVideoAsBroadcast(FakeFile* f) {
    if (!ReadMedia("late-video.ts", &f->data))
        return false;
    f->kind = 3;
    EXPECT_EQ(Open("late-video.ts", f), 1u);
    EXPECT_LT(gCurrentSession ? gCurrentSession->videoStream : 0, 0)
        << "the video must begin after the open";
    return true;
}

TEST_F(Engine, CloseDuringALateVideoAttachLeavesPresentationOff) {
    FakeFile f;
    if (!OpenLateVideoAsBroadcast(&f))
        GTEST_SKIP() << "QUENVO_MEDIA does not hold late-video.ts";
    ASSERT_FALSE(HasFailure());
    gCloseThread = NULL;
    gLateAttachHook = CloseInsideLateAttach;
    // Small calls, so that a late scan (one call in 200) comes soon after the video begins.
    std::vector<float> buffer(100);
    while (gLateAttachHook && FillSamples(buffer.data(), 100) > 0) {
    }
    ASSERT_NE(gCloseThread, nullptr) << "no late attach before the end of the audio";
    ASSERT_EQ(WaitForSingleObject(gCloseThread, 10000), WAIT_OBJECT_0) << "Close did not return";
    CloseHandle(gCloseThread);

    // The closed state, whichever of the two got the decode lock first.
    EnterCriticalSection(&gVideo.lock);
    EXPECT_EQ(gVideo.active, 0);
    EXPECT_EQ(gVideo.decoder, nullptr);
    EXPECT_EQ(gVideo.format, nullptr);
    EXPECT_EQ(gVideo.resyncPending, 0);
    EXPECT_EQ(gVideo.count, 0);
    LeaveCriticalSection(&gVideo.lock);
    EXPECT_EQ(gCurrentSession, nullptr);
    EXPECT_EQ(FillSamples(buffer.data(), 100), 0u);

    // A paint now takes the no-video path: colour 0 over the whole area, no lyrics after a close.
    VisColors[0] = 0x336699;
    DibArea area(64, 48);
    area.FillPixels(0);
    EXPECT_EQ(VisPaint(area.dc, area.width, area.height, 0), TRUE);
    for (int y = 0; y < area.height; y += 7)
        for (int x = 0; x < area.width; x += 7)
            ASSERT_EQ(area.Pixel(x, y), 0x996633u) << x << "," << y;
}

// ---- a video stream that begins late -----------------------------------------------------------

static double gAttachedAt;

static void NoteAttachPosition(MediaSession* session) {
    gAttachedAt = session->position;
}

TEST_F(Engine, LateVideoIsAttachedAtItsFirstPacket) {
    FakeFile f;
    if (!OpenLateVideoAsBroadcast(&f))
        GTEST_SKIP() << "QUENVO_MEDIA does not hold late-video.ts";
    ASSERT_FALSE(HasFailure());
    gAttachedAt = -1;
    gLateAttachHook = NoteAttachPosition;
    // Calls of 4608 floats, 0.1 s of this mono file each, as a host makes them: a scan every 200
    // calls would come 20 s apart, after the end of the file.
    std::vector<float> buffer(4608);
    std::vector<LONG> queued;
    while (FillSamples(buffer.data(), 4608) == 4608)
        if (gAttachedAt >= 0)
            queued.push_back((LONG)gVideo.count);
    // The video begins 12 s after the audio; its first packets may be stored up to a few tenths of
    // a second from the audio of the same time.
    EXPECT_GT(gAttachedAt, 11.0);
    EXPECT_LT(gAttachedAt, 12.6);
    ASSERT_FALSE(queued.empty());
    EXPECT_GT(queued.front(), 0) << "the call that attached queued no picture";
}
