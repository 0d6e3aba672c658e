/*
 * Classifies sidecar bytes. A byte-order mark decides first and sets textOffset past it. Otherwise
 * the zero-byte count picks UTF-16 little-endian, a strict UTF-8 check picks UTF-8, and everything
 * else falls to code page 936.
 */
#include "lyrics/sidecar_text.h"

SidecarEncoding DetectSidecarEncoding(const unsigned char* bytes, size_t count, size_t* textOffset) {
    *textOffset = 0;
    if (count > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        *textOffset = 3;
        return kSidecarUtf8Bom;
    }
    if (count >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        *textOffset = 2;
        return kSidecarUtf16LeBom;
    }
    if (count >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        *textOffset = 2;
        return kSidecarUtf16BeBom;
    }
    // Mostly-ASCII UTF-16 has a zero in about every other byte; 8-bit text has none.
    size_t zeros = 0;
    for (size_t i = 0; i < count; i++)
        zeros += bytes[i] == 0;
    // Example: "ab" as 61 00 62 00 has two zeros against two other bytes, so it counts as UTF-16.
    // Empty input has no zeros and reaches the UTF-8 check, which accepts it.
    if (zeros > 0 && zeros >= count - zeros)
        return kSidecarUtf16Le;
    return IsSidecarUtf8(bytes, count) ? kSidecarUtf8 : kSidecarCodePage936;
}

bool IsSidecarUtf8(const unsigned char* bytes, size_t count) {
    size_t i = 0;
    while (i < count) {
        unsigned char lead = bytes[i++];
        size_t more;
        if (lead <= 0x7F)
            continue;
        // C0, C1 and F5 to FF are refused as leads, as are stray continuation bytes 80 to BF.
        if (lead >= 0xC2 && lead <= 0xDF)
            more = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            more = 2;
        else if (lead >= 0xF0 && lead <= 0xF4)
            more = 3;
        else
            return false;
        if (more > count - i)
            return false;
        for (; more > 0; more--, i++)
            if (bytes[i] < 0x80 || bytes[i] > 0xBF)
                return false;
    }
    return true;
}
