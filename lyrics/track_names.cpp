#include "lyrics/track_names.h"

#include <string.h>

// length bytes of source, cut to what the destination holds, and a NUL.
static void CopyCut(char* destination, const char* source, size_t length) {
    if (length > kTrackNameSize - 1)
        length = kTrackNameSize - 1;
    memcpy(destination, source, length);
    destination[length] = '\0';
}

// The text from start to end without its leading blanks and tabs.
static void CopyPart(char* destination, const char* start, const char* end) {
    while (start < end && (*start == ' ' || *start == '\t'))
        start++;
    CopyCut(destination, start, (size_t)(end - start));
}

void SplitTrackFileName(const char* path, TrackNameParts* parts) {
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    CopyCut(parts->name, name, strlen(name));
    // A leading dot (".mp3") is part of the name, not an extension.
    char* dot = strrchr(parts->name, '.');
    if (dot && dot != parts->name)
        *dot = '\0';

    const char* whole = parts->name;
    const char* end = whole + strlen(whole);
    const char* separator = strstr(whole, " - ");
    if (!separator)
        separator = strstr(whole, " _ ");
    if (separator) {
        CopyPart(parts->left, whole, separator);
        CopyPart(parts->right, separator + 3, end);
    } else {
        parts->left[0] = '\0';
        CopyPart(parts->right, whole, end);
    }
}
