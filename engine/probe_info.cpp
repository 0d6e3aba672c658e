#include "engine/probe_info.h"

#include <string.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "engine/clock.h"
#include "engine/host_io.h"
#include "engine/log.h"
#include "engine/media_session.h"
#include "engine/session.h"
#include "engine/text_util.h"

static const DWORD kProbeBytes = 65536;
static const DWORD kProbeMinimumBytes = 16;
static const DWORD kTagBlockStart = 256;
static const char* const kTagNames[] = {"title", "artist", "album", "date", "track", "genre",
                                        "comment"};

// Reads up to count bytes at the file's position; the count, never more than asked.
static DWORD ReadProbeBytes(XMPFILE file, unsigned char* buffer, DWORD count) {
    DWORD n = gHostFile->ReadHostFile(file, buffer, count);
    return n > count ? count : n;  // a host answer larger than asked can't be true
}

// FFmpeg's verdict on the bytes (followed by AVPROBE_PADDING_SIZE zero bytes); *score is 0
// when no format was found.
static const AVInputFormat* ProbeBytes(const char* path, unsigned char* buffer, DWORD n,
                                       int* score) {
    AVProbeData probe = {};
    probe.filename = path ? path : "";
    probe.buf = buffer;
    probe.buf_size = (int)n;
    memset(buffer + n, 0, AVPROBE_PADDING_SIZE);
    *score = 0;
    const AVInputFormat* found = av_probe_input_format2(&probe, 1, score);
    if (!found)
        *score = 0;
    return found;
}

// Reads the file forward into to[0 .. count) as far as it goes: up to count bytes, the end of the
// data, the host's stop request, or kHostFileStallMs without a byte, waiting meanwhile while the
// host still buffers (as the host-file read does). Before each wait, enough(bytes so far) may say
// that what has come will do. Returns the bytes read.
template <typename Enough>
static DWORD ReadForward(XMPFILE file, unsigned char* to, DWORD count, Enough enough) {
    DWORD have = 0;
    DWORD lastByte = gTickSource();
    bool askedSinceBytes = false;
    while (have < count) {
        DWORD n = ReadProbeBytes(file, to + have, count - have);
        if (n > 0) {
            have += n;
            lastByte = gTickSource();
            askedSinceBytes = false;
            continue;
        }
        if (!gHostFile->IsMoreToCome(file) || gHostMisc->IsStopRequested())
            break;
        if (!askedSinceBytes) {
            askedSinceBytes = true;
            if (enough(have))
                break;
        }
        if (gTickSource() - lastByte >= kHostFileStallMs) {
            LogLine("check: no data for %lu ms, probe given up", (unsigned long)kHostFileStallMs);
            break;
        }
        if (!gHostFile->IsDataReady(file))
            Sleep(kHostFileBufferingPollMs);
    }
    return have;
}

// The probe buffer held n bytes from the file's start, which begin with an ID3v2 tag of tag bytes:
// fills it with the bytes after the tag instead, as many as the probe reads, and returns their
// count (0 when they can't be had). A local file is sought past the tag; any other is read through
// it, which also shows a network file's bytes coming in while the wait for them is bounded.
static DWORD ReadPastTag(const char* path, XMPFILE file, unsigned char* buffer, DWORD n,
                         size_t tag) {
    auto never = [](DWORD) { return false; };
    DWORD have = 0;
    if (tag < n) {
        have = n - (DWORD)tag;
        memmove(buffer, buffer + tag, have);
    } else if (gHostFile->GetFileKind(file) > 1 || !gHostFile->SeekHostFile32(file, (DWORD)tag)) {
        for (uint64_t left = tag - n; left > 0;) {
            DWORD chunk = left < kProbeBytes ? (DWORD)left : kProbeBytes;
            if (ReadForward(file, buffer, chunk, never) < chunk)
                return 0;
            left -= chunk;
        }
    }
    // Several frames are what FFmpeg's MP3 and ADTS probes want, so a whole probe's worth of bytes
    // is read; on a network file whose bytes are slow to come, what FFmpeg would settle for in
    // its own probing (a score above AVPROBE_SCORE_RETRY) is taken without waiting for the rest.
    auto settled = [&](DWORD count) {
        int score;
        return count >= kProbeMinimumBytes && ProbeBytes(path, buffer, count, &score) &&
               score > AVPROBE_SCORE_RETRY;
    };
    return have + ReadForward(file, buffer + have, kProbeBytes - have,
                              [&](DWORD more) { return settled(have + more); });
}

BOOL WINAPI ProbeFile(const char* path, XMPFILE file) {
    static const size_t kBufferSize = kProbeBytes + AVPROBE_PADDING_SIZE;
    unsigned char* buffer = (unsigned char*)av_malloc(kBufferSize);
    if (!buffer)
        return FALSE;
    DWORD n = ReadProbeBytes(file, buffer, kProbeBytes);
    // An ID3v2 tag (cover art, mostly) may fill the whole read, or leave too little of the audio
    // after it for FFmpeg to be sure (its MP3 probe counts frames). The bytes after the tag are
    // probed instead, as many as the first read would have given.
    size_t tagLength = Id3v2TagLength(buffer, n);
    if (tagLength > 0) {
        LogLine("check: ID3v2 tag of %lu bytes, probing the bytes after it", (unsigned long)tagLength);
        n = ReadPastTag(path, file, buffer, n, tagLength);
    }
    gHostFile->SeekHostFile32(file, 0);
    if (n < kProbeMinimumBytes) {
        av_free(buffer);
        return FALSE;
    }

    int score;
    const AVInputFormat* found = ProbeBytes(path, buffer, n, &score);
    LogLine("check: %s -> %s score=%d", RedactUrl(path, "?").c_str(),
            found ? found->name : "none", score);
    av_free(buffer);
    return ProbeAccepts(found != NULL, score) ? TRUE : FALSE;
}

BOOL WINAPI GetFileInfo(const char* path, XMPFILE file, float** length, char** tags) {
    LogLine("cb: GetFileInfo(%s)", RedactUrl(path, "(null)").c_str());
    MediaSession* session = OpenMedia(path, file);
    bool opened = session != NULL;
    if (opened) {
        if (length && session->duration > 0) {
            float* value = (float*)gHostMisc->AllocHostMemory(sizeof(float));
            if (value) {
                *value = (float)session->duration;
                *length = value;
            }
        }
        if (tags)
            *tags = BuildTagBlock(session);
        CloseMedia(session);
    }
    // FFmpeg has nothing more to say about this file: a count it left pending is written now
    // rather than at whatever line comes next.
    LogFlushRepeats(true);
    return opened ? TRUE : FALSE;
}

// Grows the block by doublings until need more bytes and one spare fit after used; false when the
// host can't give the memory.
static bool MakeRoom(char** block, DWORD* capacity, DWORD used, size_t need) {
    while (used + need + 1 > *capacity) {
        *capacity *= 2;
        char* grown = (char*)gHostMisc->ResizeHostMemory(*block, *capacity);
        if (!grown)
            return false;
        *block = grown;
    }
    return true;
}

char* BuildTagBlock(MediaSession* session) {
    char* block = (char*)gHostMisc->AllocHostMemory(kTagBlockStart);
    if (!block)
        return NULL;
    DWORD capacity = kTagBlockStart;
    DWORD used = 0;
    AVFormatContext* format = session->format;
    AVDictionary* streamTags = format->streams[session->audioStream]->metadata;
    for (const char* name : kTagNames) {
        // A stream entry, even an empty one, hides the container's entry of the same name.
        const AVDictionaryEntry* entry = av_dict_get(streamTags, name, NULL, 0);
        if (!entry)
            entry = av_dict_get(format->metadata, name, NULL, 0);
        if (!entry || !entry->value || !entry->value[0])
            continue;
        const char* pieces[] = {name, entry->value};
        for (const char* piece : pieces) {
            size_t size = strlen(piece) + 1;
            if (!MakeRoom(&block, &capacity, used, size))
                return NULL;
            memcpy(block + used, piece, size);
            used += (DWORD)size;
        }
    }
    block[used] = '\0';
    return block;
}

char* WINAPI GetTags(void) {
    LogLine("cb: GetTags");
    EnterCriticalSection(&gDecodeLock);
    char* block = gCurrentSession ? BuildTagBlock(gCurrentSession) : NULL;
    LeaveCriticalSection(&gDecodeLock);
    return block;
}
