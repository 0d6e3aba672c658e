#include "lyrics/lrc.h"

#include <algorithm>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// At most this many time tags of one line make entries; a further tag stays in the text.
static const int kMaxTagsPerLine = 16;
// A line's text keeps at most this many characters: more than a row of the panel shows, and a
// line of megabytes (a sidecar of nothing but tags) is then neither copied once per tag nor
// measured again on every paint.
static const size_t kMaxTextCharacters = 1024;

static bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

static bool IsBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// Same result as DupString; kept here so that the parser stays free of the Windows-side string
// module and builds natively.
static char* CopyText(const char* text) {
    size_t size = strlen(text) + 1;
    char* copy = (char*)malloc(size);
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

// Reads the time tag whose '[' is at tag. Returns the byte after the first ']' that follows the
// '[' and stores the tag's time, or returns NULL when the tag is not a time tag.
static const char* ParseTimeTag(const char* tag, double* time) {
    const char* close = strchr(tag + 1, ']');
    if (!close)
        return NULL;
    const char* p = tag + 1;
    int minutes = 0, minuteDigits = 0;
    while (IsDigit(*p)) {
        if (++minuteDigits > 3)
            return NULL;
        minutes = minutes * 10 + (*p++ - '0');
    }
    if (minuteDigits == 0 || *p != ':')
        return NULL;
    p++;
    int seconds = 0, secondDigits = 0;
    while (secondDigits < 2 && IsDigit(*p)) {
        seconds = seconds * 10 + (*p++ - '0');
        secondDigits++;
    }
    if (secondDigits == 0)
        return NULL;
    // A third seconds digit leaves the fraction at 0, as does any byte but the two separators.
    int millis = 0;
    if (*p == '.' || *p == ':') {
        p++;
        for (int scale = 100; scale > 0 && IsDigit(*p); scale /= 10)
            millis += (*p++ - '0') * scale;
    }
    // Whole milliseconds divided once: equal tag texts ("05:00.1", "05:00.100") give the same
    // double, and the nearest one to the written time.
    long long total = ((long long)minutes * 60 + seconds) * 1000 + millis;
    *time = (double)total / 1000.0;
    return close + 1;
}

static void TrimTrailingBlanks(char* text, size_t* length) {
    while (*length > 0 && IsBlankOrTab(text[*length - 1]))
        (*length)--;
    text[*length] = '\0';
}

// Ends the text after its first kMaxTextCharacters characters, never inside a UTF-8 sequence.
static void BoundText(char* text) {
    size_t characters = 0, i = 0;
    for (; text[i]; i++) {
        // A character begins at every byte that is not a continuation byte.
        if (((unsigned char)text[i] & 0xC0) != 0x80 && ++characters > kMaxTextCharacters)
            break;
    }
    if (text[i])
        TrimTrailingBlanks(text, &i);
}

// Drops every "<...>" span whose '>' exists, then cuts blanks and tabs off both ends; returns
// the start of the cleaned text inside out, which must hold strlen(text) + 1 bytes.
static char* CleanText(const char* text, char* out) {
    size_t n = 0;
    // Once a '<' finds no '>' after it, no later one will; saves rescanning long lines.
    bool closeAhead = true;
    for (const char* s = text; *s; s++) {
        if (*s == '<' && closeAhead) {
            const char* gt = strchr(s + 1, '>');
            if (gt) {
                s = gt;
                continue;
            }
            closeAhead = false;
        }
        out[n++] = *s;
    }
    TrimTrailingBlanks(out, &n);
    char* start = out;
    while (IsBlankOrTab(*start))
        start++;
    return start;
}

static bool GrowLines(LyricLine** lines, int* capacity) {
    if (*capacity > INT_MAX / 2)
        return false;
    int wanted = *capacity ? *capacity * 2 : 16;
    if ((size_t)wanted > SIZE_MAX / sizeof(LyricLine))
        return false;
    LyricLine* grown = (LyricLine*)realloc(*lines, (size_t)wanted * sizeof(LyricLine));
    if (!grown)
        return false;
    *lines = grown;
    *capacity = wanted;
    return true;
}

// Adds one entry per tag time for one line of LRC (without its line feed, terminated, owned by
// the caller). Returns false when the array or a text copy could not be allocated.
static bool AddLine(char* line, LyricLine** lines, int* count, int* capacity) {
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\r')
        line[length - 1] = '\0';

    double times[kMaxTagsPerLine];
    int tagCount = 0;
    const char* cursor = line;
    while (*cursor == '[' && tagCount < kMaxTagsPerLine) {
        const char* next = ParseTimeTag(cursor, &times[tagCount]);
        if (!next)
            break;
        tagCount++;
        cursor = next;
    }
    if (tagCount == 0)
        return true;

    // A line whose buffer can't be had is lost on its own; the rest of the text still counts.
    char* cleaned = (char*)malloc(strlen(cursor) + 1);
    if (!cleaned)
        return true;
    char* text = CleanText(cursor, cleaned);
    BoundText(text);
    bool ok = true;
    if (*text) {
        for (int i = 0; i < tagCount; i++) {
            if (*count == *capacity && !GrowLines(lines, capacity)) {
                ok = false;
                break;
            }
            char* copy = CopyText(text);
            if (!copy) {
                ok = false;
                break;
            }
            (*lines)[*count].time = times[i];
            (*lines)[*count].text = copy;
            (*count)++;
        }
    }
    free(cleaned);
    return ok;
}

// Stable, so entries with equal times keep their order of appearance. A merge sort rather than
// an insertion sort: the text may come from a server, and 2 MiB of lines in falling order kept
// the lyrics lock, and with it the painting thread, busy for seconds.
static void SortLines(LyricLine* lines, int count) {
    std::stable_sort(lines, lines + count,
                     [](const LyricLine& a, const LyricLine& b) { return a.time < b.time; });
}

int ParseLrcLines(const char* lrcText, LyricLine** lines) {
    LyricLine* gathered = NULL;
    int count = 0, capacity = 0;
    const char* p = lrcText;
    while (*p) {
        const char* end = strchr(p, '\n');
        size_t length = end ? (size_t)(end - p) : strlen(p);
        char* line = (char*)malloc(length + 1);
        if (line) {
            memcpy(line, p, length);
            line[length] = '\0';
            bool ok = AddLine(line, &gathered, &count, &capacity);
            free(line);
            if (!ok) {
                FreeLyricLines(gathered, count);
                *lines = NULL;
                return 0;
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
    SortLines(gathered, count);
    *lines = gathered;
    return count;
}

bool LooksLikeLrc(const char* text) {
    for (const char* p = strchr(text, '['); p; p = strchr(p + 1, '['))
        if (IsDigit(p[1]) && IsDigit(p[2]) && p[3] == ':')
            return true;
    return false;
}

void FreeLyricLines(LyricLine* lines, int count) {
    if (!lines)
        return;
    for (int i = 0; i < count; i++)
        free(lines[i].text);
    free(lines);
}
