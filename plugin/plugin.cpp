/*
 * Connects the plug-in to the host. For interface 4, XMPIN_GetInterface stores the host's function
 * tables and version, makes the video and engine locks, loads the lyrics settings and installs
 * FfmpegLogCallback as FFmpeg's log callback. It then returns the static gPluginTable, whose slots
 * point at callbacks defined in the engine, lyrics and video code. DllMain makes the lyrics and
 * fetch locks on attach. On detach it releases the sockets, the last fetch thread's handle, the
 * root certificate file and the lyrics font.
 */
#include "plugin/plugin.h"

#include <winsock2.h>
#include <stdio.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include "engine/decode.h"
#include "engine/format_info.h"
#include "engine/log.h"
#include "engine/open_close.h"
#include "engine/probe_info.h"
#include "engine/root_store.h"
#include "engine/seek.h"
#include "engine/session.h"
#include "lyrics/lyrics_panel.h"
#include "lyrics/lyrics_settings.h"
#include "lyrics/lyrics_state.h"
#include "lyrics/settings_dialog.h"
#include "plugin/protocol_list.h"
#include "video/video_state.h"
#include "video/vis.h"

HostInputFunctions* gHostInput;
HostMiscFunctions* gHostMisc;
HostFileFunctions* gHostFile;
HostStatusFunctions* gHostStatus;
HostConfigFunctions* gHostConfig;
DWORD hostVersion;
HINSTANCE moduleHandle;

// Set after the first too-old warning, so later requests for a lower interface number return NULL
// without another message box.
static LONG versionWarned;

// The extensions the host offers to this plug-in come in two groups, audio then video. Each group
// is its name and a slash-separated extension list, each ended by a NUL.
static const char kFileTypeGroups[] =
    "FFmpeg audio\0"
    "mp3/mp2/mp1/mpa/m4a/m4b/m4r/aac/ac3/eac3/dts/dtshd/hra/mlp/truehd/thd/flac/ogg/oga/opus/spx/"
    "wma/wav/wave/w64/wv/ape/tta/tak/ofr/ofs/mpc/mp+/mpp/vqf/8svx/svx/amr/awb/gsm/gsm610/aa3/oma/"
    "at3/at9/ra/mka/caf/snd/au/aif/aiff/aifc/voc/iff/vox/ircam/amb/dsf/dff/xwb/aax/aa/ac4/aptx\0"
    "FFmpeg video (audio + video window)\0"
    "mkv/mp4/avi/mov/qt/wmv/asf/flv/f4v/webm/ogv/ts/m2ts/mts/m2t/mpg/mpeg/mpe/mpv/m2v/vob/ifo/3gp/"
    "3g2/3gpp/3gp2/divx/xvid/rm/rmvb/rv/m4v/tp/trp/dvr-ms/wtv/mxf/nuv/nsv/nut/roq/swf/fla/fli/flc/"
    "bik/bk2/sm2/r3d/yop/mtv/m2v\0";  // the literal's own NUL is the empty name that ends the list

// FormatAboutText fills these in order: product name, product version, FFmpeg's version text and
// the interface number.
static const char kAboutFormat[] =
    "%s %s\n"
    "\n"
    "Plays any audio format FFmpeg can decode,\n"
    "including the audio track of video files.\n"
    "\n"
    "Video renders into XMPlay's own visualisation area:\n"
    "pick \"FFmpeg video / lyrics\" in the vis menu; XMPlay's vis\n"
    "controls (open/close/fullscreen) drive the picture. Audio-only\n"
    "tracks show LRC lyrics there instead (sidecar .lrc, embedded\n"
    "tags, or the configured lyrics service).\n"
    "\n"
    "FFmpeg: %s\n"
    "XMPlay plugin interface %u";

// The initializer is positional, so each entry must sit at the slot index InputPluginTable gives
// it. The trailing numbers name those slots, and NULL fills the slots that have no function here.
const InputPluginTable gPluginTable = {
    kPluginFlags,
    "FFmpeg (audio+video)",
    kFileTypeGroups,
    ShowAbout,
    NULL,                // 4
    ProbeFile,           // 5
    GetFileInfo,         // 6
    Open,                // 7
    Close,               // 8
    NULL,                // 9
    SetFormat,           // 10
    GetTags,             // 11
    GetShortInfo,        // 12
    GetGeneralInfo,      // 13
    GetMessage,          // 14
    Seek,                // 15
    GetSeekGranularity,  // 16
    NULL,                // 17
    FillSamples,         // 18
    NULL, NULL, NULL, NULL, NULL,
    "FFmpeg video / lyrics",
    VisOpen,          // 25
    VisClose,         // 26
    VisGetSize,       // 27
    VisRenderBuffer,  // 28
    VisPaint,         // 29
    NULL,  // 30
    ShowLyricsSettings,  // 31
};

void FormatAboutText(char* out, size_t size, const char* ffmpegVersion) {
    // The interface number is cast so the argument is the unsigned int that %u reads.
    snprintf(out, size, kAboutFormat, kProductName, kProductVersion, ffmpegVersion,
             (unsigned)kInterfaceNumber);
}

void WINAPI ShowAbout(HWND owner) {
    char text[512];
    FormatAboutText(text, sizeof(text), av_version_info());
    MessageBoxA(owner, text, "About quenvo", MB_ICONINFORMATION);
}

double WINAPI GetSeekGranularity(void) {
    // Seek takes whole milliseconds, so one millisecond is the finest step the host can ask for.
    return 0.001;
}

// The tables are requested in the order 11, 0, 2, 3, 4, 1 and stored unchecked. Only the optional
// tables 1 and 4 may be NULL for later code to test.
static const InputPluginTable* StartInterface4(HostTableProvider provider) {
    gHostInput = (HostInputFunctions*)provider(11);
    gHostMisc = (HostMiscFunctions*)provider(0);
    gHostFile = (HostFileFunctions*)provider(2);
    provider(3);  // asked for as the host expects; nothing in it is used
    gHostStatus = (HostStatusFunctions*)provider(4);
    gHostConfig = (HostConfigFunctions*)provider(1);

    // Table 0 is required, so its pointer is used without a test.
    hostVersion = gHostMisc->QueryHostVersion();

    // Both locks are made before the table is returned, so they exist before the host's first
    // callback.
    VideoInitLock();
    EngineInitLock();

    LoadLyricsSettings();

    // Other threads may be using the frame of an earlier request; it lives until the process ends.
    if (!gVideo.frame)
        gVideo.frame = av_frame_alloc();

    // FFmpeg's messages go through FfmpegLogCallback from here on.
    av_log_set_callback(FfmpegLogCallback);

    char protocols[kProtocolListSize] = {0};
    // The cursor starts at NULL and each call advances it. The second argument 0 asks for input
    // protocols, and a NULL name ends the loop.
    void* cursor = NULL;
    while (const char* name = avio_enum_protocols(&cursor, 0))
        AppendProtocolName(protocols, name);

    LogLine("=== plugin loaded: %s %s | flags=0x%lx | FFmpeg %s | protocols: %s", kProductName,
            kProductVersion, (unsigned long)kPluginFlags, av_version_info(), protocols);
    return &gPluginTable;
}

extern "C" const InputPluginTable* WINAPI XMPIN_GetInterface(
    DWORD interfaceNumber, HostTableProvider provider) {
    // Only interface 4 is served. A lower number gets the warning once and NULL; a higher one gets
    // NULL without a message.
    if (interfaceNumber == kInterfaceNumber)
        return StartInterface4(provider);
    if (interfaceNumber < kInterfaceNumber && !versionWarned) {
        MessageBoxA(NULL, "quenvo requires XMPlay 3.8 or above.", NULL, MB_ICONWARNING);
        versionWarned = 1;
    }
    return NULL;
}

// Always returns TRUE, so loading never fails here.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        // Thread attach and detach notifications are switched off, so only the two process cases
        // below arrive.
        DisableThreadLibraryCalls(module);
        moduleHandle = module;
        // These locks are made on attach rather than in XMPIN_GetInterface, so they exist before
        // any interface request and are deleted only at detach.
        InitializeCriticalSection(&gLyricsLock);
        InitializeCriticalSection(&gFetchLock);
        break;
    case DLL_PROCESS_DETACH:
        // The count of an FFmpeg message that flooded last. In a process that is ending (reserved
        // set) the other threads were stopped wherever they were, perhaps inside the log.
        LogFlushRepeats(reserved == NULL);
        if (socketsStarted)
            WSACleanup();
        if (lastFetchThread)
            CloseHandle(lastFetchThread);
        RemoveRootCertificateFile();
        // A host may load the plug-in again later; each load would otherwise leave a font behind.
        ReleaseLyricsFont();
        // Deleted last, in the reverse order of creation, after every step above.
        DeleteCriticalSection(&gFetchLock);
        DeleteCriticalSection(&gLyricsLock);
        break;
    }
    return TRUE;
}
