// The artist and title of a track from its ID3v2 tag: the tag header, the frame headers of major
// versions 3 and 4, the frame scan, and the UTF-16 text encodings of a text frame. Standard
// headers only, so it also builds natively; no shared state, no lock, no allocation.
//
// The bytes come through an Id3Source that the caller supplies (discovery reads the track file);
// turning a frame's text into UTF-8 is also the source's (decodeText), since the code-page and
// UTF-8 encodings need the system's converters.
#pragma once

#include <stddef.h>
#include <stdint.h>

static const size_t kId3HeaderSize = 10;        // the tag header, and every frame header
static const uint32_t kId3MaxFrameSize = 100000;
static const size_t kId3MaxPayload = 1024;      // bytes of a frame read; the rest is skipped
static const size_t kId3MaxTextUnits = 511;     // UTF-16 units of a decoded frame text
static const size_t kId3ValueSize = 512;        // the artist and title buffers, NUL included

// The 10-byte tag header at the start of a file (count: the bytes actually read). True for "ID3"
// with major version 3 or 4; then *majorVersion is that version and *tagEnd the file offset at
// which the tag ends (its syncsafe size + 10). Flags are ignored.
bool ParseId3Header(const unsigned char* header, size_t count, int* majorVersion, uint32_t* tagEnd);

// The size field of a 10-byte frame header: syncsafe for major version 4, big-endian for 3.
uint32_t Id3FrameSize(const unsigned char* frameHeader, int majorVersion);

// The text of an encoding 1 or 2 frame (the count bytes after the encoding byte) as UTF-16 units
// into units (room for kId3MaxTextUnits): encoding 1 is little-endian unless a leading FE FF says
// otherwise, and a leading byte-order mark is skipped; encoding 2 is big-endian from the first
// byte. An odd last byte is ignored, units beyond kId3MaxTextUnits are cut. Returns the number of
// units written; 0 for any other encoding.
size_t Id3Utf16Units(int encoding, const unsigned char* text, size_t count, uint16_t* units);

struct Id3Source {
    void* context;
    // Reads up to count bytes at the current position and moves past them; returns the number
    // read, fewer at the end of the data.
    size_t (*read)(void* context, unsigned char* buffer, size_t count);
    // Moves the current position forward by count bytes; false when that fails.
    bool (*skip)(void* context, uint32_t count);
    // Decodes the count bytes (at least 2, the encoding byte first) of a title or artist frame
    // into value (kId3ValueSize bytes), terminated; leaves value empty when the frame gives no
    // text.
    void (*decodeText)(void* context, const unsigned char* payload, size_t count, char* value);
};

// Reads the tag from the source's current position (the file's start). artist and title are
// kId3ValueSize buffers, empty at the call; artist receives the first non-empty "TPE1" text and
// title the first non-empty "TIT2" or "TIT3" text, each left empty when the tag gives none. The
// scan stops at the tag's end, at a frame id that begins with a zero byte, at a frame size of 0
// or above kId3MaxFrameSize, at a short read or a failed skip, and once both values are found.
void ReadId3Names(const Id3Source* source, char* artist, char* title);
