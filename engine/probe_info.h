// The callbacks that answer questions about a file without playing it (ProbeFile, GetFileInfo),
// the tags of the playing file (GetTags) and the tag block they hand to the host.
//
// ProbeFile keeps no state and takes no lock. GetFileInfo opens a private session and takes no
// lock. GetTags holds the decode lock while it reads the current session and builds the block.
#pragma once

#include "plugin/host_api.h"

struct MediaSession;

// 1 when FFmpeg's probe of the first 64 KiB finds a format scoring at least 25. Of a file that
// begins with an ID3v2 tag, the 64 KiB after the tag are probed instead, reached by a seek on a
// local file and by reading on through any other; there the reads wait for bytes still to come,
// up to kHostFileStallMs without one (engine/host_io.h) or the host's stop request. The file is
// rewound to 0 afterwards (which a file that can't seek refuses once it was read).
BOOL WINAPI ProbeFile(const char* path, XMPFILE file);

// 1 when the file opened; *length (a host-owned float, only when the duration is above 0) and
// *tags (a host-owned tag block, possibly NULL) are written when given.
BOOL WINAPI GetFileInfo(const char* path, XMPFILE file, float** length, char** tags);

// The current session's tag block (host memory, the host frees it), or NULL.
char* WINAPI GetTags(void);

// A new tag block in host memory: "name\0value\0" pairs for title, artist, album, date, track,
// genre and comment (stream metadata first, then the container's), then one more NUL. NULL when
// host memory can't be had. The caller holds whatever keeps the session alive.
char* BuildTagBlock(MediaSession* session);
