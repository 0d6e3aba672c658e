// The active-line colour as the settings dialog shows and reads it: "RRGGBB" text on one side, a
// Windows colour value (red in the low byte) on the other. Standard headers only, so it also
// builds natively; no shared state.
#pragma once

#include <stddef.h>

// Room for the longest text FormatColourText writes (eight digits when byte 3 is set) and a NUL.
static const size_t kColourTextSize = 9;

// The colour with bytes 0 and 2 exchanged, as "%06X": RRGGBB, more digits when byte 3 is set.
void FormatColourText(unsigned colour, char* out, size_t size);

// Only a text of exactly six characters is used: it is read as hexadecimal the way strtoul reads
// it (leading white space, a sign and "0x" accepted, reading stops at the first character that is
// not a digit, no digit at all gives 0) and stored in *colour with bytes 0 and 2 exchanged.
// Returns false and leaves *colour alone for a text of any other length.
bool ParseColourText(const char* text, unsigned* colour);
