/*
 * Utf8ToWide, DupString and DupBytes return malloc memory, or NULL on failure; CopyBounded writes
 * into the caller's buffer.
 */
#include "engine/strutil.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

wchar_t* Utf8ToWide(const char* text) {
    // A length of -1 converts through the NUL, so the count includes the terminator.
    int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, NULL, 0);
    if (units <= 0)
        return NULL;
    wchar_t* wide = (wchar_t*)malloc((size_t)units * sizeof(wchar_t));
    if (!wide)
        return NULL;
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, units);
    return wide;
}

char* DupString(const char* text) {
    size_t size = strlen(text) + 1;
    char* copy = (char*)malloc(size);
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

char* DupBytes(const void* bytes, size_t count) {
    // Here count + 1 would wrap to 0.
    if (count == (size_t)-1)
        return NULL;
    char* copy = (char*)malloc(count + 1);
    if (!copy)
        return NULL;
    memcpy(copy, bytes, count);
    copy[count] = '\0';
    return copy;
}

void CopyBounded(char* destination, size_t size, const char* source) {
    // Needs size of at least 1; a truncated strncpy leaves no terminator, which the next line
    // writes.
    strncpy(destination, source, size - 1);
    destination[size - 1] = '\0';
}
