// A plain FFmpeg decode-and-convert loop, the yardstick for the plug-in's decode speed: open the
// file, take the best audio stream, decode it and convert every frame to packed float at its own
// rate and channel layout, as straight as FFmpeg's examples do it.
//
// Owns: every FFmpeg object it creates, all freed before PlainDecode returns. Single-threaded.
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
