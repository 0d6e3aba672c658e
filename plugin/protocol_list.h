// The list of FFmpeg input protocols written into the start-up log line: names separated and
// ended by one space, kept under 400 bytes; a name that no longer fits is left out whole and a
// later, shorter one may still be added. Pure: no Windows or FFmpeg headers.
#pragma once

#include <stddef.h>

static const size_t kProtocolListSize = 400;

// list holds kProtocolListSize bytes and a terminated text (empty at the start).
void AppendProtocolName(char* list, const char* name);
