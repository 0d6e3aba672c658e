// The artist and title that a track's file name suggests ("Artist - Title.ext"). Standard
// headers only, so it also builds natively; no shared state, no lock, no allocation.
#pragma once

#include <stddef.h>

static const size_t kTrackNameSize = 512;  // each part, NUL included; longer text is cut

// The parts of a file name; every text terminated and at most kTrackNameSize - 1 bytes.
struct TrackNameParts {
    char name[kTrackNameSize];   // after the last '/' or '\\', cut at its last dot unless that
                                 // dot is its first character
    char left[kTrackNameSize];   // before the first " - " (else " _ "); empty without either
    char right[kTrackNameSize];  // after that separator; the whole name without one
};

// Splits the name part of a UTF-8 path. Leading blanks and tabs are skipped in left and right;
// trailing ones stay. The artist is left when that is not empty; the title right, or name when
// right is empty.
void SplitTrackFileName(const char* path, TrackNameParts* parts);
