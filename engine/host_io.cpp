#include "engine/host_io.h"

#include <stdio.h>

#include "engine/clock.h"
#include "engine/log.h"
#include "engine/media_session.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

int HostFileRead(void* opaque, uint8_t* buffer, int size) {
    MediaSession* session = (MediaSession*)opaque;
    XMPFILE file = session->file;
    // A read of nothing could never end with data; FFmpeg does not ask for one, but if it did,
    // waiting for the host would never finish.
    if (size <= 0)
        return AVERROR(EINVAL);
    for (;;) {
        DWORD n = gHostFile->ReadHostFile(file, buffer, (DWORD)size);
        if (n > 0) {
            session->fileWaiting = 0;
            session->fileStallLogged = 0;
            return (int)n;
        }
        // The end of the data wins over a stop request, and both are seen before any sleep.
        if (!gHostFile->IsMoreToCome(file))
            return AVERROR_EOF;
        if (gHostMisc->IsStopRequested() || session->readsInterrupted)
            return AVERROR_EXIT;
        DWORD now = gTickSource();
        if (!session->fileWaiting) {
            session->fileWaiting = 1;
            session->fileWaitTick = now;
        }
        if (now - session->fileWaitTick >= kHostFileStallMs) {
            if (!session->fileStallLogged)
                LogLine("host-file: no data for %lu ms, read given up",
                        (unsigned long)kHostFileStallMs);
            session->fileStallLogged = 1;
            return AVERROR_EXIT;
        }
        if (!gHostFile->IsDataReady(file))
            Sleep(kHostFileBufferingPollMs);
    }
}

int64_t HostFileSeek(void* opaque, int64_t offset, int whence) {
    XMPFILE file = ((MediaSession*)opaque)->file;
    if (whence == AVSEEK_SIZE)
        return (int64_t)gHostFile->GetFileSize64(file);
    int64_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = (int64_t)gHostFile->TellHostFile(file); break;
    case SEEK_END: base = (int64_t)gHostFile->GetFileSize64(file); break;
    default: return -1;
    }
    int64_t target = (int64_t)((uint64_t)base + (uint64_t)offset);
    if (target < 0)
        return -1;
    BOOL ok = hostVersion >= kHostVersionSeek64
                  ? gHostFile->SeekHostFile64(file, (uint64_t)target)
                  : gHostFile->SeekHostFile32(file, (DWORD)target);
    return ok ? target : -1;
}
