// FFmpeg's custom I/O callbacks over the host's file handle. The opaque pointer is the
// MediaSession: its `file`, and for the read the wait state below; the host is reached through
// tables 0 and 2 only. They run on whichever thread is inside FFmpeg for the session (Open,
// GetFileInfo, or the decode and seek callbacks with the decode lock held) and take no lock
// themselves.
//
// A read waits while the host still buffers a network file. The wait ends with data, the end of
// the data, the host's stop request, Close (InterruptSessionReads), or kHostFileStallMs without a
// byte, as for direct streams: then the read gives up, logged once. The bound counts for a whole
// host call, from the first read that found nothing: a new session starts with none, the
// decode and seek callbacks start it afresh (ArmReadWatch) and every byte ends it, so the many
// reads of one call (a seek's search tries many places) wait that long in all, not each. The
// wait state (`fileWaiting` .. `fileStallLogged`) is only ever touched by the thread inside
// FFmpeg for the session, or by ArmReadWatch on that thread before it reads.
#pragma once

#include <windows.h>
#include <stdint.h>

// As long as a read through the host file waits without a byte before it gives up.
static const DWORD kHostFileStallMs = 10000;
// How often a read that waits while the host buffers asks again.
static const DWORD kHostFileBufferingPollMs = 10;

// Bytes read (above 0), AVERROR_EOF or AVERROR_EXIT; never 0.
int HostFileRead(void* opaque, uint8_t* buffer, int size);

// The new absolute position, the size for AVSEEK_SIZE, or -1.
int64_t HostFileSeek(void* opaque, int64_t offset, int whence);
