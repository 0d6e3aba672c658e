// String utilities used everywhere. The allocating ones return malloc'ed blocks that the caller
// frees with free(), or NULL when the heap can't give the block. Callers never pass NULL texts.
// No shared state.
#pragma once

#include <stddef.h>
#include <wchar.h>

// UTF-8 to a new UTF-16 text; invalid sequences convert as the system converts them.
wchar_t* Utf8ToWide(const char* text);

char* DupString(const char* text);

// count bytes as they are (NULs included) and a NUL after them.
char* DupBytes(const void* bytes, size_t count);

// strncpy-style copy of at most size - 1 characters that always leaves a NUL in the last byte.
void CopyBounded(char* destination, size_t size, const char* source);
