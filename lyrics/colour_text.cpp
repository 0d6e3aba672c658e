#include "lyrics/colour_text.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// People write colours red first; a Windows colour value keeps red in the low byte.
static unsigned SwapRedBlue(unsigned colour) {
    return (colour & 0xFF00FF00u) | ((colour & 0xFFu) << 16) | ((colour >> 16) & 0xFFu);
}

void FormatColourText(unsigned colour, char* out, size_t size) {
    snprintf(out, size, "%06X", SwapRedBlue(colour));
}

bool ParseColourText(const char* text, unsigned* colour) {
    if (strlen(text) != 6)
        return false;
    *colour = SwapRedBlue((unsigned)strtoul(text, NULL, 16));
    return true;
}
