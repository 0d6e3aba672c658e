// The track-to-sidecar path rule at the Windows edge: the track's UTF-8 path in, the sidecar's
// UTF-16 path out, ready for the wide-character file open. No shared state, no lock.
#pragma once

#include <wchar.h>

// The sidecar lyrics path of a track (see SidecarPathFromWide in lyrics/lyrics_text.h for the
// rule) as a new malloc'ed UTF-16 text that the caller frees with free(), or NULL when the path
// can't be converted or the heap can't give the block.
wchar_t* SidecarPathFor(const char* path);
