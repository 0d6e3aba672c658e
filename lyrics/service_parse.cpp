/*
 * Reads a lyrics service's search answer with plain string scans. PickLyricsCandidate cuts each
 * "<lrc " element out of the text, reads its id, artist and title with GetXmlAttribute, and ranks
 * it with ScoreLyricsCandidate, whose equality test SameNoCase builds on FindNoCase. MakeLogHead
 * stands apart and only makes a printable prefix of a text.
 */
#include "lyrics/service_parse.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lyrics/lyrics_text.h"

static const char kCandidateStart[] = "<lrc ";
static const size_t kElementSize = 1024;
static const int kIdSize = 16;
static const int kNameSize = 256;

bool GetXmlAttribute(const char* tagText, const char* name, char* out, int outSize) {
    char pattern[64];
    snprintf(pattern, sizeof pattern, "%s=\"", name);
    const char* found = strstr(tagText, pattern);
    if (!found)
        return false;
    const char* value = found + strlen(pattern);
    const char* quote = strchr(value, '"');
    // Without a closing quote, the value runs to the end of the text.
    size_t length = quote ? (size_t)(quote - value) : strlen(value);
    if (length > (size_t)outSize - 1)
        length = (size_t)outSize - 1;
    memcpy(out, value, length);
    out[length] = '\0';
    // An empty value still writes an empty string to out, yet reports false.
    return length > 0;
}

// Equal under FindNoCase's fold: of two texts of one length, each contains the other only when
// they match from the first byte.
static bool SameNoCase(const char* a, const char* b) {
    // FindNoCase refuses an empty needle, so two empty texts are matched by the first test
    // instead. "Abc" and "aBC" both have length 3 and match at offset 0.
    return strlen(a) == strlen(b) && (a[0] == '\0' || FindNoCase(a, b));
}

double ScoreLyricsCandidate(const char* candidateArtist, const char* candidateTitle, const char* artist,
                            const char* title) {
    double score = 0.0;
    if (SameNoCase(candidateTitle, title))
        score = 10.0;
    else if (FindNoCase(candidateTitle, title) || FindNoCase(title, candidateTitle))
        score = 3.0;
    // Example: candidate title "Song (Live)" against "song" scores 3 through containment, and a
    // matching artist adds 5, giving 8.
    if (artist[0] && (FindNoCase(candidateArtist, artist) || FindNoCase(artist, candidateArtist)))
        score += 5.0;
    return score;
}


int PickLyricsCandidate(const char* answer, const char* artist, const char* title, double* bestScore) {
    int bestId = -1;
    *bestScore = -1.0;
    const char* scan = answer;
    for (;;) {
        const char* start = strstr(scan, kCandidateStart);
        if (!start)
            break;
        const char* close = strchr(start, '>');
        if (!close)
            break;
        char element[kElementSize];
        size_t length = (size_t)(close - start);
        if (length > kElementSize - 1)
            length = kElementSize - 1;
        memcpy(element, start, length);
        element[length] = '\0';
        scan = close + 1;

        // Fresh values per element, so that a missing attribute never inherits the one before.
        char id[kIdSize] = "", candidateArtist[kNameSize] = "", candidateTitle[kNameSize] = "";
        // An id longer than 15 characters is cut to 15 before it is read. A missing or non-numeric
        // id reads as 0, and the element is skipped below.
        int candidateId = GetXmlAttribute(element, "id", id, kIdSize) ? ReadDecimalSaturated(id) : 0;
        GetXmlAttribute(element, "artist", candidateArtist, kNameSize);
        GetXmlAttribute(element, "title", candidateTitle, kNameSize);
        if (candidateId <= 0)
            continue;
        double score = ScoreLyricsCandidate(candidateArtist, candidateTitle, artist, title);
        // Strictly greater keeps the earliest of equal scores. Starting from -1.0 lets even a
        // score of 0 win.
        if (score > *bestScore) {
            *bestScore = score;
            bestId = candidateId;
        }
    }
    return bestId;
}

void MakeLogHead(const char* text, char* head) {
    size_t n = 0;
    for (; n < kLogHeadSize - 1 && text[n]; n++) {
        unsigned char c = (unsigned char)text[n];
        head[n] = c >= 0x20 && c <= 0x7E ? (char)c : '.';
    }
    head[n] = '\0';
}
