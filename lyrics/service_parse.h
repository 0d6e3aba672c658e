// The byte-level half of the lyrics service client: reading one attribute out of an answer
// element, scoring the candidates of a search answer against the track's artist and title, and
// the printable head of a downloaded text for the log. Standard headers only, so it also builds
// natively; no shared state, no lock, no log. The fetch thread is in lyrics/lyrics_service.h.
#pragma once

#include <stddef.h>

// Looks up name="..." in tagText: the first occurrence of name followed by '=' and '"' anywhere
// in the text, case-sensitive and without a word boundary (so "title" is also found inside
// subtitle="..."). On a find the value, up to the next '"' or the end of the text and cut to
// outSize - 1 bytes, is copied into out and terminated, and the result says whether it is
// non-empty. Not found: false, out untouched. outSize is at least 1.
bool GetXmlAttribute(const char* tagText, const char* name, char* out, int outSize);

// A candidate's score: 10 for a title equal to the request's under the ASCII case fold (two empty
// titles are equal), else 3 when either title contains the other (an empty one contains nothing),
// else 0; plus 5, when the request names an artist, for artists of which one contains the other.
double ScoreLyricsCandidate(const char* candidateArtist, const char* candidateTitle, const char* artist,
                            const char* title);

// Scans a search answer for elements that begin with "<lrc " and end at the next '>' (only their
// first 1023 bytes are read) and returns the id of the best-scoring one whose id is above 0, the
// earliest of equal scores; -1 with *bestScore -1.0 when there is none. An element without its
// '>' ends the scan.
int PickLyricsCandidate(const char* answer, const char* artist, const char* title, double* bestScore);

// The log's view of a downloaded text: its first 48 bytes at most, bytes outside 0x20 to 0x7E
// shown as '.', terminated in head, which holds kLogHeadSize bytes.
static const size_t kLogHeadSize = 49;
void MakeLogHead(const char* text, char* head);
