// Text helpers shared by the lyrics subsystem: UTF-16 sidecar text to UTF-8, the case-insensitive
// substring tests of the HTTP and service clients, and the rule that turns a track's path into
// its sidecar's path. Standard headers only, so they also build natively; no shared state, no
// lock, no log. Returned strings are new malloc'ed blocks that the caller frees with free().
#pragma once

#include <stdint.h>
#include <wchar.h>

// byteCount bytes of UTF-16 (without a byte-order mark; an odd last byte is ignored) as a new
// terminated UTF-8 string. Unpaired surrogates become U+FFFD; U+0000 units are converted to zero
// bytes, so a later one ends the text as callers see it. NULL for fewer than two bytes, for data
// that begins with U+0000, or when the heap can't give the block.
char* Utf16ToUtf8(const unsigned char* bytes, uint32_t byteCount, int bigEndian);

// Both tests fold only the ASCII letters a to z; every other byte must match exactly, so the
// bytes of a multi-byte UTF-8 letter match only themselves.

// True when needle occurs in haystack. An empty haystack gives false.
bool ContainsNoCase(const char* haystack, const char* needle);

// As ContainsNoCase, but an empty needle gives false.
bool FindNoCase(const char* haystack, const char* needle);

// A decimal number as atoi reads it (leading white space and a sign allowed, no digits give 0),
// but saturated at the int range where atoi's result would be undefined: servers send any digits.
int ReadDecimalSaturated(const char* text);

// The sidecar path of a track path already in UTF-16: the extension (from the last '.' after
// every '/' and '\\' that is not the first character) is replaced by ".lrc", or ".lrc" is
// appended when there is none. A new block, or NULL when the heap can't give it.
wchar_t* SidecarPathFromWide(const wchar_t* path);
