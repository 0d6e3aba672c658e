// The host's view of the input plug-in interface, declared independently of the plug-in's own
// headers so that a misreading on one side is not silently shared by the other.
//
// Owns: nothing but declarations. Every table is an array of pointer-sized slots, slot n at index
// n; every function in them, and the export, uses the Windows API calling convention.
#pragma once

#include <windows.h>
#include <stdint.h>

// The host's file handle; hostsim's points to a HostFile (host_tables.h).
typedef void* XMPFILE;

// -- The table that the plug-in hands back: 32 slots. Slot 0 is a 32-bit flags word stored in a
// pointer-sized slot (only its low 32 bits are read); slots 1, 2 and 24 point to texts.
enum { kPluginSlotCount = 32 };

enum PluginSlot {
    kSlotFlags = 0,
    kSlotName = 1,
    kSlotGroups = 2,            // NUL-terminated name/extensions pairs, an empty name ends the list
    kSlotShowAbout = 3,
    kSlotProbeFile = 5,
    kSlotGetFileInfo = 6,
    kSlotOpen = 7,
    kSlotClose = 8,
    kSlotSetFormat = 10,
    kSlotGetTags = 11,
    kSlotGetShortInfo = 12,
    kSlotGetGeneralInfo = 13,
    kSlotGetMessage = 14,
    kSlotSeek = 15,
    kSlotGetSeekGranularity = 16,
    kSlotFillSamples = 18,
    kSlotVisName = 24,
    kSlotVisOpen = 25,
    kSlotVisClose = 26,
    kSlotVisGetSize = 27,
    kSlotVisRenderBuffer = 28,
    kSlotVisPaint = 29,
    kSlotShowSettings = 31,
};

// The record that SetFormat fills; the host's layout, little-endian.
struct HostAudioFormat {
    DWORD rate;         // Hz
    DWORD channels;
    WORD resolution;    // bytes per source sample, 1 to 4
    WORD channelMask;
};
static_assert(sizeof(HostAudioFormat) == 12, "HostAudioFormat is 12 bytes");

typedef void* (WINAPI *TableProviderFn)(DWORD tableNumber);
typedef void* (WINAPI *GetInterfaceFn)(DWORD interfaceNumber, TableProviderFn provider);

typedef void (WINAPI *ShowAboutFn)(HWND owner);
typedef BOOL (WINAPI *ProbeFileFn)(const char* path, XMPFILE file);
typedef BOOL (WINAPI *GetFileInfoFn)(const char* path, XMPFILE file, float** length, char** tags);
typedef DWORD (WINAPI *OpenFn)(const char* path, XMPFILE file);
typedef void (WINAPI *CloseFn)(void);
typedef void (WINAPI *SetFormatFn)(HostAudioFormat* format);
typedef char* (WINAPI *GetTagsFn)(void);
typedef void (WINAPI *GetShortInfoFn)(char* text, char* unused);
typedef void (WINAPI *GetGeneralInfoFn)(char* text);
typedef void (WINAPI *GetMessageFn)(char* text);
typedef double (WINAPI *SeekFn)(DWORD ms);
typedef double (WINAPI *GetSeekGranularityFn)(void);
typedef DWORD (WINAPI *FillSamplesFn)(float* out, DWORD floatCount);
typedef BOOL (WINAPI *VisOpenFn)(DWORD* colors);
typedef void (WINAPI *VisCloseFn)(void);
typedef void (WINAPI *VisGetSizeFn)(HWND unused, SIZE* size);
typedef BOOL (WINAPI *VisRenderBufferFn)(void* a, void* b, void* c, void* d);
typedef BOOL (WINAPI *VisPaintFn)(HDC dc, int width, int height, DWORD unused);
typedef void (WINAPI *ShowSettingsFn)(HWND owner);

// -- Host function tables that hostsim hands out. Slot numbers per table.
enum HostMiscSlot {        // table 0
    kMiscQueryHostVersion = 0,
    kMiscAllocHostMemory = 2,
    kMiscResizeHostMemory = 3,
    kMiscIsStopRequested = 5,
    kMiscAddMessageLine = 11,
};
enum HostConfigSlot {      // table 1
    kConfigGetString = 1,
    kConfigGetInt = 2,
    kConfigSetString = 4,
    kConfigSetInt = 5,
};
enum HostFileSlot {        // table 2
    kFileGetKind = 3,
    kFileGetSize64 = 4,
    kFileRead = 7,
    kFileSeek32 = 8,
    kFileTell = 9,
    kFileSetBufferRate = 10,
    kFileIsMoreToCome = 11,
    kFileIsDataReady = 12,
    kFileSeek64 = 17,      // offered from host version 0x03080200 on
};
enum HostStatusSlot {      // table 4
    kStatusIsPlaying = 0,
    kStatusGetPlaybackTime = 1,
};
enum HostInputSlot {       // table 11
    kInputSetLengthAndSeekable = 0,
};

// First host version that offers the 64-bit seek.
enum { kHostVersion64BitSeek = 0x03080200 };

// Every host table hostsim builds has this many slots; slots the interface does not name are
// filled with recording stubs on 64-bit builds (see host_tables.cpp).
enum { kHostTableSlots = 32 };
