// FFmpeg's custom I/O callbacks over the host's file handle. The opaque pointer is the
// MediaSession; only its `file` is used, and the host is reached through tables 0 and 2 only.
// They run on whichever thread is inside FFmpeg for the session (Open, GetFileInfo, or the decode
// and seek callbacks with the decode lock held) and take no lock themselves; a read may wait for
// the host's buffering until data, the end of the data or the host's stop request ends it.
#pragma once

#include <stdint.h>

// Bytes read (above 0), AVERROR_EOF or AVERROR_EXIT; never 0.
int HostFileRead(void* opaque, uint8_t* buffer, int size);

// The new absolute position, the size for AVSEEK_SIZE, or -1.
int64_t HostFileSeek(void* opaque, int64_t offset, int whence);
