// hostsim's side of the host function tables: what the plug-in reaches through tables 0, 1, 2,
// 3, 4 and 11, and the records of what it did there.
//
// Owns:
//   - host memory blocks (AllocHostMemory/ResizeHostMemory); hostsim frees those the plug-in
//     hands over with HostFreeMemory, the rest are counted as still live at the end;
//   - the settings store (in memory, optionally loaded from and saved to a text file);
//   - HostFile records behind every XMPFILE hostsim creates (HostFileOpen/HostFileClose);
//   - the playback clock behind IsPlaying/GetPlaybackTime;
//   - the stop request behind IsStopRequested;
//   - the message text that AddMessageLine writes into;
//   - the record of provider calls, SetLengthAndSeekable calls and calls to unnamed slots.
// Threads: the plug-in may call any table from any thread. Locks, none nested in another:
//   gMemoryLock (blocks), gConfigLock (store and its call record), each HostFile's lock (that
//   file), gClockLock (clock), gRecordLock (the other records). The stop request is one word.
#pragma once

#include "host_api.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

typedef nlohmann::ordered_json Json;

struct HostOptions {
    DWORD hostVersion = 0x03080200;
    bool noConfigTable = false;    // the provider answers NULL for table 1
    bool noStatusTable = false;    // the provider answers NULL for table 4
};

// Sets up the tables and locks; call once before the plug-in is loaded.
void HostInit(const HostOptions& options);
// The function handed to XMPIN_GetInterface.
void* WINAPI HostProvideTable(DWORD tableNumber);

// -- Host memory.
// Frees a block that the plug-in handed over; false (and nothing freed) when it is not a live
// block of the host's allocator.
bool HostFreeMemory(void* block);
// Size of a live host block; false when the pointer is not one.
bool HostBlockSize(const void* block, size_t* size);

// -- Settings store. Without HostConfigLoad the store starts empty and lives in memory.
bool HostConfigLoad(const std::string& path, std::string* error);
// Writes the store back to the file given to HostConfigLoad when a Set call changed it.
bool HostConfigSaveIfChanged(std::string* error);

// -- Files.
enum HostFileKind {
    kKindLocal = 0,       // seekable local file
    kKindNet = 2,         // data arrives in pieces over time
    kKindNoSeek = 3,      // only a seek to the current position succeeds
};
struct NetShape {
    DWORD pieceBytes = 16384;   // bytes released per piece
    DWORD pieceMs = 5;          // milliseconds between pieces
    uint64_t stallAt = UINT64_MAX;  // nothing beyond this many bytes is ever released, while
                                    // IsMoreToCome stays true: a download that stopped
};
// Opens a local file (UTF-8 path) as an XMPFILE of the given kind; NULL and *error on failure.
XMPFILE HostFileOpen(const std::string& path, DWORD kind, const NetShape& net, std::string* error);
void HostFileClose(XMPFILE file);

// -- Stop request: IsStopRequested answers true after HostRequestStop or once the deadline set
// by HostStopAfter has passed.
void HostRequestStop();
void HostStopAfter(DWORD ms);

// -- Playback clock.
enum ClockMode {
    kClockDelivered,   // reported time follows the floats handed over, less the lag
    kClockWall,        // reported time follows the wall clock while playing, never past the
                       // floats handed over
};
void ClockConfigure(ClockMode mode, double lagSeconds);
void ClockSetFormat(DWORD rate, DWORD channels);
// Starts counting again from base seconds (open, successful seek); returns the new generation.
unsigned ClockReset(double base);
unsigned ClockGeneration();
// Adds floats handed over by a FillSamples call that began in generation gen; floats of an older
// generation are dropped, as a host drops its buffer on a seek.
void ClockAddDelivered(uint64_t floats, unsigned gen);
void ClockSetPlaying(bool playing);
void ClockSetPaused(bool paused);
double ClockDeliveredTime();   // base plus the time of the floats handed over since
double ClockReportedTime();    // what GetPlaybackTime answers now

// -- Message text.
// Clears the message text and the call record; returns the buffer to hand to GetMessage.
char* MessageBegin();

// -- JSON views of the records, for the report.
Json HostProviderCallsJson();       // table numbers, in order
Json HostMessageJson();             // list of [name, value] as AddMessageLine received them
Json HostMessageReportJson();       // message_text, message_chain_ok, message_overflow
Json HostConfigCallsJson();
Json HostConfigDumpJson();
Json HostFileJson(XMPFILE file);    // counters of one file
Json HostInputJson();               // length, seekable, length_calls
Json HostBufferRateJson();          // bytes per second of the last SetBufferRate, or null
Json HostMemoryJson();
Json HostUnexpectedCallsJson();     // "table.slot" texts of calls to slots the interface does not name
Json HostMiscCountsJson();          // counts of IsStopRequested, IsPlaying, GetPlaybackTime calls
