// LRC text to timed lyric lines: the parser, the quick test that tells LRC from other text, and
// the release of a line array. Standard headers only, so it also builds natively; no shared state
// and no lock. The installed copy of the lines lives in LyricsState (lyrics/lyrics_state.h).
#pragma once

// One timed lyric line.
struct LyricLine {
    double time;  // seconds from the start of the track; never negative
    char* text;   // UTF-8, heap, owned by the array that holds the line; never empty, no blank or
                  // tab at either end; at most the line's first 1024 characters
};

// Parses terminated UTF-8 LRC text (only read) into a new heap array of lines sorted by time,
// equal times in their order of appearance. *lines receives the array, or NULL when no entry was
// made; the return value is the number of entries. The caller owns the array and frees it with
// FreeLyricLines. When an allocation for the array or for an entry's text fails, everything
// gathered is freed and the result is 0 with *lines NULL.
int ParseLrcLines(const char* lrcText, LyricLine** lines);

// True when somewhere in the text a '[' is directly followed by two ASCII digits and ':'.
bool LooksLikeLrc(const char* text);

// Frees the texts of the first count entries, then the array; NULL with count 0 does nothing.
void FreeLyricLines(LyricLine* lines, int count);
