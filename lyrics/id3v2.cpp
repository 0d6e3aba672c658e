/*
 * Reads a track's artist and title from its ID3v2 tag through a caller-supplied Id3Source.
 * ParseId3Header checks the 10-byte tag header and gives the offset where the tag ends.
 * ReadId3Names then walks the frame headers, sizing each with Id3FrameSize. It reads at most
 * kId3MaxPayload bytes of each frame, hands title and artist frames to the source's decodeText,
 * and skips the rest of the frame.
 */
#include "lyrics/id3v2.h"

#include <string.h>

// Each byte is used whole: a tag that sets bit 7 gets a larger size, not a masked one.
static uint32_t Syncsafe(const unsigned char* b) {
    // Seven bits per byte in the usual case: bytes 00 00 02 01 give 2 << 7 | 1 = 257.
    return (uint32_t)b[0] << 21 | (uint32_t)b[1] << 14 | (uint32_t)b[2] << 7 | b[3];
}

bool ParseId3Header(const unsigned char* header, size_t count, int* majorVersion, uint32_t* tagEnd) {
    if (count < kId3HeaderSize || memcmp(header, "ID3", 3) != 0)
        return false;
    if (header[3] != 3 && header[3] != 4)
        return false;
    *majorVersion = header[3];
    *tagEnd = Syncsafe(header + 6) + (uint32_t)kId3HeaderSize;  // at most 0x1FFFFFFF + 10
    return true;
}

uint32_t Id3FrameSize(const unsigned char* frameHeader, int majorVersion) {
    const unsigned char* b = frameHeader + 4;
    if (majorVersion == 4)
        return Syncsafe(b);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

size_t Id3Utf16Units(int encoding, const unsigned char* text, size_t count, uint16_t* units) {
    bool bigEndian;
    if (encoding == 1) {
        bigEndian = false;
        if (count >= 2 && text[0] == 0xFF && text[1] == 0xFE) {
            text += 2;
            count -= 2;
        } else if (count >= 2 && text[0] == 0xFE && text[1] == 0xFF) {
            bigEndian = true;
            text += 2;
            count -= 2;
        }
    } else if (encoding == 2) {
        bigEndian = true;
    } else {
        return 0;
    }
    // Five bytes after an FF FE mark give 2 units, and the fifth byte is never read.
    size_t unitCount = count / 2;
    if (unitCount > kId3MaxTextUnits)
        unitCount = kId3MaxTextUnits;
    for (size_t i = 0; i < unitCount; i++) {
        const unsigned char* b = text + 2 * i;
        // Little-endian bytes 41 00 give unit 0x0041.
        units[i] = (uint16_t)(bigEndian ? b[0] << 8 | b[1] : b[1] << 8 | b[0]);
    }
    return unitCount;
}

void ReadId3Names(const Id3Source* source, char* artist, char* title) {
    unsigned char header[kId3HeaderSize];
    int majorVersion;
    uint32_t tagEnd;
    size_t got = source->read(source->context, header, sizeof header);
    if (!ParseId3Header(header, got, &majorVersion, &tagEnd))
        return;

    unsigned char payload[kId3MaxPayload];
    // Counts the bytes consumed since the start of the source, tag header included, so it compares
    // directly with tagEnd.
    uint64_t position = kId3HeaderSize;
    // While a whole frame header still fits inside the tag.
    while (position + 9 < tagEnd) {
        // With tagEnd 267, a frame header can still start at position 257 (it ends at 266) but not
        // at 258; the tag-header buffer is reused for each frame header.
        if (source->read(source->context, header, sizeof header) < sizeof header)
            break;
        position += sizeof header;
        if (header[0] == 0)
            break;  // padding
        uint32_t size = Id3FrameSize(header, majorVersion);
        if (size == 0 || size > kId3MaxFrameSize)
            break;
        size_t wanted = size < kId3MaxPayload ? size : kId3MaxPayload;
        // n can fall short of wanted at the end of the data, so position follows only what was
        // actually read.
        size_t n = source->read(source->context, payload, wanted);
        position += n;

        char* value = NULL;
        if (memcmp(header, "TIT2", 4) == 0 || memcmp(header, "TIT3", 4) == 0)
            value = title;
        else if (memcmp(header, "TPE1", 4) == 0)
            value = artist;
        // An empty text leaves the value open for a later frame of the same kind.
        if (value && !value[0] && n >= 2)
            source->decodeText(source->context, payload, n, value);

        // For a frame of size 3000, 1024 bytes were read and the remaining 1976 are skipped here.
        if (size > n) {
            if (!source->skip(source->context, (uint32_t)(size - n)))
                break;
            position += size - n;
        }
        if (artist[0] && title[0])
            break;
    }
}
