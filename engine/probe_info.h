// The callbacks that answer questions about a file without playing it (ProbeFile, GetFileInfo),
// the tags of the playing file (GetTags) and the tag block they hand to the host.
//
// ProbeFile keeps no state and takes no lock. GetFileInfo opens a private session and takes no
// lock. GetTags holds the decode lock while it reads the current session and builds the block.
#pragma once

#include "plugin/host_api.h"

struct MediaSession;

// 1 when FFmpeg's probe of the first 64 KiB finds a format scoring at least 25.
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
