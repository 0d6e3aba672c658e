#include "lyrics/lyrics_text.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

static unsigned UnitAt(const unsigned char* bytes, size_t index, int bigEndian) {
    const unsigned char* b = bytes + 2 * index;
    return bigEndian ? (unsigned)b[0] << 8 | b[1] : (unsigned)b[1] << 8 | b[0];
}

// The code point that starts at unit *index, moving *index past it; an unpaired surrogate reads
// as U+FFFD.
static uint32_t NextCodePoint(const unsigned char* bytes, size_t units, size_t* index, int bigEndian) {
    unsigned unit = UnitAt(bytes, (*index)++, bigEndian);
    if (unit < 0xD800 || unit > 0xDFFF)
        return unit;
    if (unit <= 0xDBFF && *index < units) {
        unsigned low = UnitAt(bytes, *index, bigEndian);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            (*index)++;
            return 0x10000 + ((uint32_t)(unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return 0xFFFD;
}

static size_t Utf8Length(uint32_t codePoint) {
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

static char* PutUtf8(char* out, uint32_t c) {
    if (c < 0x80) {
        *out++ = (char)c;
    } else if (c < 0x800) {
        *out++ = (char)(0xC0 | c >> 6);
        *out++ = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = (char)(0xE0 | c >> 12);
        *out++ = (char)(0x80 | (c >> 6 & 0x3F));
        *out++ = (char)(0x80 | (c & 0x3F));
    } else {
        *out++ = (char)(0xF0 | c >> 18);
        *out++ = (char)(0x80 | (c >> 12 & 0x3F));
        *out++ = (char)(0x80 | (c >> 6 & 0x3F));
        *out++ = (char)(0x80 | (c & 0x3F));
    }
    return out;
}

char* Utf16ToUtf8(const unsigned char* bytes, uint32_t byteCount, int bigEndian) {
    size_t units = byteCount / 2;
    if (units == 0)
        return NULL;
    // Measured first; in a 32-bit process a near-4 GiB input could overflow the size.
    uint64_t length = 0;
    for (size_t i = 0; i < units;)
        length += Utf8Length(NextCodePoint(bytes, units, &i, bigEndian));
    if (length >= SIZE_MAX)
        return NULL;
    char* text = (char*)malloc((size_t)length + 1);
    if (!text)
        return NULL;
    char* out = text;
    for (size_t i = 0; i < units;)
        out = PutUtf8(out, NextCodePoint(bytes, units, &i, bigEndian));
    *out = '\0';
    if (text[0] == '\0') {
        free(text);
        return NULL;
    }
    return text;
}

// Only a to z fold, whatever the locale, so the comparison never depends on the host's settings.
static unsigned char FoldAscii(unsigned char c) {
    return c >= 'a' && c <= 'z' ? (unsigned char)(c - 'a' + 'A') : c;
}

// True when needle matches haystack from its first byte on; the haystack's terminator stops a
// match because it folds to itself only.
static bool MatchesHere(const char* haystack, const char* needle) {
    for (; *needle; haystack++, needle++)
        if (FoldAscii((unsigned char)*haystack) != FoldAscii((unsigned char)*needle))
            return false;
    return true;
}

bool ContainsNoCase(const char* haystack, const char* needle) {
    for (; *haystack; haystack++)
        if (MatchesHere(haystack, needle))
            return true;
    return false;
}

bool FindNoCase(const char* haystack, const char* needle) {
    size_t needleLength = strlen(needle);
    size_t haystackLength = strlen(haystack);
    if (needleLength == 0 || needleLength > haystackLength)
        return false;
    for (size_t start = 0; start <= haystackLength - needleLength; start++)
        if (MatchesHere(haystack + start, needle))
            return true;
    return false;
}

wchar_t* SidecarPathFromWide(const wchar_t* path) {
    static const wchar_t kSuffix[] = L".lrc";
    size_t length = wcslen(path);
    // Room for the path and the suffix with its terminator, and a little spare.
    wchar_t* sidecar = (wchar_t*)malloc((length + 8) * sizeof(wchar_t));
    if (!sidecar)
        return NULL;
    memcpy(sidecar, path, length * sizeof(wchar_t));
    // A dot in a folder name never counts, nor does a dot as the very first character.
    size_t cut = length;
    for (size_t i = 0; i < length; i++) {
        if (path[i] == L'/' || path[i] == L'\\')
            cut = length;
        else if (path[i] == L'.' && i > 0)
            cut = i;
    }
    memcpy(sidecar + cut, kSuffix, sizeof(kSuffix));
    return sidecar;
}

int ReadDecimalSaturated(const char* text) {
    long long value = strtoll(text, NULL, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}
