// Plain FFmpeg decode-and-convert loops, the yardsticks for the plug-in's costs, as straight as
// FFmpeg's examples do it:
// - PlainDecode: the best audio stream decoded and every frame converted to packed float at its
//   own rate and channel layout (what `bench` compares the decode callback with);
// - PlainVideoDecode: the first seconds of the best video stream decoded and every picture
//   converted to 32-bit BGRA with the scaler settings of the plug-in's video thread, the audio
//   stream decoded beside it (what `vis --plain` compares real-time playback with).
//
// Owns: every FFmpeg object it creates, all freed before the call returns. Single-threaded;
// decoders keep FFmpeg's defaults, as the plug-in's do.
#pragma once

#include <stdint.h>
#include <string>

struct PlainDecodeResult {
    bool ok = false;
    std::string error;          // why it failed, when !ok
    uint64_t floats = 0;        // interleaved floats produced
    int rate = 0;
    int channels = 0;
    double seconds = 0.0;       // wall time from the open to the last converted frame
};

// path is UTF-8, as FFmpeg takes it on Windows.
PlainDecodeResult PlainDecode(const std::string& path);

// User + kernel time in seconds of a thread (a handle; NULL means this process as a whole).
double CpuSeconds(void* thread = nullptr);

struct PlainVideoResult {
    bool ok = false;
    std::string error;
    long pictures = 0;          // pictures converted
    int width = 0, height = 0;  // of the last converted picture
    double cpuSeconds = 0.0;    // the calling thread's user + kernel time for the whole loop
    double wallSeconds = 0.0;
};

// Decodes pictures whose time is below `seconds` (from the stream's start).
PlainVideoResult PlainVideoDecode(const std::string& path, double seconds);
