// How the bytes of a sidecar lyrics file are to be read as text: byte-order marks, the zero-byte
// count that betrays UTF-16 without a mark, and the UTF-8 validity test that tells UTF-8 from the
// Chinese code page. Standard headers only, so it also builds natively; no shared state, no lock,
// no allocation. The conversions themselves are the caller's.
#pragma once

#include <stddef.h>

enum SidecarEncoding {
    kSidecarUtf8Bom,      // EF BB BF, then UTF-8 taken as it is
    kSidecarUtf16LeBom,   // FF FE, then UTF-16 little-endian
    kSidecarUtf16BeBom,   // FE FF, then UTF-16 big-endian
    kSidecarUtf16Le,      // no mark, but at least as many zero bytes as others (and at least one)
    kSidecarUtf8,         // no mark, valid UTF-8 by IsSidecarUtf8
    kSidecarCodePage936,  // anything else: GBK text
};

// The first rule that applies to the count bytes; *textOffset receives the number of mark bytes
// before the text (0, 2 or 3).
SidecarEncoding DetectSidecarEncoding(const unsigned char* bytes, size_t count, size_t* textOffset);

// The validity test of the detection: 00-7F alone, C2-DF + 1, E0-EF + 2, F0-F4 + 3 continuation
// bytes of 80-BF; any other lead byte, a bad continuation byte or a character cut by the end
// fails. Overlong three-byte forms and surrogates pass, as the rule has them.
bool IsSidecarUtf8(const unsigned char* bytes, size_t count);
