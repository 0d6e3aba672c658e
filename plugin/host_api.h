// The host's side of the input plug-in interface, as the plug-in sees it: the function tables the
// host hands out by number, its file handle, the plug-in table we hand back and the records the
// host passes to callbacks. Every call into a host table goes through this header.
//
// Each host table is an array of function pointers, slot n at index n; the names of unused slots
// say only where they sit. Everything uses the Windows API calling convention.
//
// Owned here: the five host table pointers and `hostVersion`, written once per request of
// interface 4 on the loading thread before the host calls any callback, read by every thread
// afterwards without a lock.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

// The host's opaque file handle; the plug-in never closes one.
typedef void* XMPFILE;

// Table 0 (required).
struct HostMiscFunctions {
    DWORD (WINAPI* QueryHostVersion)(void);
    void* slot1;
    void* (WINAPI* AllocHostMemory)(DWORD size);               // the host owns and frees the block
    void* (WINAPI* ResizeHostMemory)(void* block, DWORD size);  // NULL when it can't
    void* slot4;
    BOOL (WINAPI* IsStopRequested)(void);                      // a waiting read must give up
    void* slot6;
    void* slot7;
    void* slot8;
    void* slot9;
    void* slot10;
    char* (WINAPI* AddMessageLine)(char* position, const char* name, const char* value);
};

// Table 1 (optional): the host's settings store.
struct HostConfigFunctions {
    void* slot0;
    BOOL (WINAPI* GetConfigString)(const char* section, const char* key, char* buffer, DWORD size);
    BOOL (WINAPI* GetConfigInt)(const char* section, const char* key, int* value);
    void* slot3;
    BOOL (WINAPI* SetConfigString)(const char* section, const char* key, const char* text);
    BOOL (WINAPI* SetConfigInt)(const char* section, const char* key, const int* value);
};

// Table 2 (required): operations on an XMPFILE.
struct HostFileFunctions {
    void* slot0;
    void* slot1;
    void* slot2;
    DWORD (WINAPI* GetFileKind)(XMPFILE file);  // 3: not seekable; above 1: network
    uint64_t (WINAPI* GetFileSize64)(XMPFILE file);
    void* slot5;
    void* slot6;
    DWORD (WINAPI* ReadHostFile)(XMPFILE file, void* buffer, DWORD count);  // 0: nothing there now
    BOOL (WINAPI* SeekHostFile32)(XMPFILE file, DWORD position);
    uint64_t (WINAPI* TellHostFile)(XMPFILE file);
    void (WINAPI* SetBufferRate)(XMPFILE file, DWORD bytesPerSecond);
    BOOL (WINAPI* IsMoreToCome)(XMPFILE file);  // false once no more data will come
    BOOL (WINAPI* IsDataReady)(XMPFILE file);   // false while the host still buffers
    void* slot13;
    void* slot14;
    void* slot15;
    void* slot16;
    BOOL (WINAPI* SeekHostFile64)(XMPFILE file, uint64_t position);  // hosts from 0x03080200 on
};

// Table 4 (optional).
struct HostStatusFunctions {
    BOOL (WINAPI* IsPlaying)(void);
    double (WINAPI* GetPlaybackTime)(void);
};

// Table 11 (required).
struct HostInputFunctions {
    void (WINAPI* SetLengthAndSeekable)(float seconds, BOOL seekable);  // -1: no length
};

typedef void* (WINAPI* HostTableProvider)(DWORD table);

// Hosts from this version on offer SeekHostFile64.
static const DWORD kHostVersionSeek64 = 0x03080200;

// The record the host passes to SetFormat; its layout is the host's.
struct HostAudioFormat {
    DWORD rate;
    DWORD channels;
    WORD resolution;   // bytes per source sample, 1 to 4
    WORD channelMask;
};

// The table handed to the host: 32 slots, the same object for every request.
struct InputPluginTable {
    DWORD flags;
    const char* name;
    const char* fileTypeGroups;  // name\0ext/ext\0 pairs, an empty name ends the list
    void (WINAPI* ShowAbout)(HWND owner);
    void* slot4;
    BOOL (WINAPI* ProbeFile)(const char* path, XMPFILE file);
    BOOL (WINAPI* GetFileInfo)(const char* path, XMPFILE file, float** length, char** tags);
    DWORD (WINAPI* Open)(const char* path, XMPFILE file);
    void (WINAPI* Close)(void);
    void* slot9;
    void (WINAPI* SetFormat)(HostAudioFormat* format);
    char* (WINAPI* GetTags)(void);
    void (WINAPI* GetShortInfo)(char* textOut, char* unused);
    void (WINAPI* GetGeneralInfo)(char* textOut);
    void (WINAPI* GetMessage)(char* textOut);
    double (WINAPI* Seek)(DWORD ms);
    double (WINAPI* GetSeekGranularity)(void);
    void* slot17;
    DWORD (WINAPI* FillSamples)(float* output, DWORD floatCount);
    void* slot19;
    void* slot20;
    void* slot21;
    void* slot22;
    void* slot23;
    const char* visName;
    BOOL (WINAPI* VisOpen)(DWORD* colors);
    void (WINAPI* VisClose)(void);
    void (WINAPI* VisGetSize)(HWND unused, SIZE* size);
    BOOL (WINAPI* VisRenderBuffer)(DWORD a, DWORD b, DWORD c, DWORD d);
    BOOL (WINAPI* VisPaint)(HDC dc, int width, int height, DWORD unused);
    void* slot30;
    INT_PTR (WINAPI* ShowLyricsSettings)(HWND owner);  // the dialog's end code
};

static_assert(offsetof(HostMiscFunctions, AddMessageLine) == 11 * sizeof(void*), "table 0 layout");
static_assert(offsetof(HostConfigFunctions, SetConfigInt) == 5 * sizeof(void*), "table 1 layout");
static_assert(offsetof(HostFileFunctions, SeekHostFile64) == 17 * sizeof(void*), "table 2 layout");
static_assert(offsetof(InputPluginTable, name) == 1 * sizeof(void*), "plug-in table layout");
static_assert(offsetof(InputPluginTable, FillSamples) == 18 * sizeof(void*), "plug-in table layout");
static_assert(offsetof(InputPluginTable, visName) == 24 * sizeof(void*), "plug-in table layout");
static_assert(sizeof(InputPluginTable) == 32 * sizeof(void*), "plug-in table has 32 slots");
static_assert(sizeof(HostAudioFormat) == 12, "host format record");

// NULL when the host gave none; tables 0, 2 and 11 are required and called without a test.
extern HostInputFunctions* gHostInput;
extern HostMiscFunctions* gHostMisc;
extern HostFileFunctions* gHostFile;
extern HostStatusFunctions* gHostStatus;
extern HostConfigFunctions* gHostConfig;
extern DWORD hostVersion;
