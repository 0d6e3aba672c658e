// The plug-in's front door: DllMain, the one export XMPIN_GetInterface, the static plug-in table
// and the two callbacks that belong to no subsystem (About box, seek granularity).
//
// XMPIN_GetInterface runs on the host's loading thread before any callback; it makes the video and
// decode locks and the shared video frame once per load, so a second request for interface 4
// never replaces what other threads may be using. DllMain makes and deletes the lyrics and fetch
// locks and waits for nothing.
#pragma once

#include "plugin/host_api.h"

extern "C" const InputPluginTable* WINAPI XMPIN_GetInterface(
    DWORD interfaceNumber, HostTableProvider provider);

extern HINSTANCE moduleHandle;
extern const InputPluginTable gPluginTable;

static const char kProductName[] = "quenvo";
static const char kProductVersion[] = "1.3";
static const DWORD kPluginFlags = 0x503;
static const DWORD kInterfaceNumber = 4;

void WINAPI ShowAbout(HWND owner);
double WINAPI GetSeekGranularity(void);

// The About text for the given FFmpeg version, cut at 511 characters.
void FormatAboutText(char* out, size_t size, const char* ffmpegVersion);
