#include "engine/probe_info.h"

#include <string.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "engine/log.h"
#include "engine/media_session.h"
#include "engine/session.h"
#include "engine/text_util.h"

static const DWORD kProbeBytes = 65536;
static const DWORD kProbeMinimumBytes = 16;
static const DWORD kTagBlockStart = 256;
static const char* const kTagNames[] = {"title", "artist", "album", "date", "track", "genre",
                                        "comment"};

// Reads up to kProbeBytes at the file's position; the count, never more than asked.
static DWORD ReadProbeBytes(XMPFILE file, unsigned char* buffer) {
    DWORD n = gHostFile->ReadHostFile(file, buffer, kProbeBytes);
    return n > kProbeBytes ? kProbeBytes : n;  // a host answer larger than asked can't be true
}

BOOL WINAPI ProbeFile(const char* path, XMPFILE file) {
    static const size_t kBufferSize = kProbeBytes + AVPROBE_PADDING_SIZE;
    unsigned char* buffer = (unsigned char*)av_malloc(kBufferSize);
    if (!buffer)
        return FALSE;
    DWORD n = ReadProbeBytes(file, buffer);
    // An ID3v2 tag (cover art, mostly) can fill the whole read and leave FFmpeg nothing of the
    // audio to recognise; FFmpeg's probe skips a tag only when 16 bytes follow it in the buffer.
    // Then the bytes after the tag are probed instead, read where the tag ends.
    size_t tagLength = Id3v2TagLength(buffer, n);
    if (tagLength > 0 && tagLength + 16 >= n &&
        gHostFile->SeekHostFile32(file, (DWORD)tagLength)) {
        LogLine("check: ID3v2 tag of %lu bytes, probing the bytes after it", (unsigned long)tagLength);
        n = ReadProbeBytes(file, buffer);
    }
    memset(buffer + n, 0, AVPROBE_PADDING_SIZE);
    gHostFile->SeekHostFile32(file, 0);
    if (n < kProbeMinimumBytes) {
        av_free(buffer);
        return FALSE;
    }

    AVProbeData probe = {};
    probe.filename = path ? path : "";
    probe.buf = buffer;
    probe.buf_size = (int)n;
    int score = 0;
    const AVInputFormat* found = av_probe_input_format2(&probe, 1, &score);
    if (!found)
        score = 0;
    LogLine("check: %s -> %s score=%d", RedactUrl(path, "?").c_str(),
            found ? found->name : "none", score);
    av_free(buffer);
    return ProbeAccepts(found != NULL, score) ? TRUE : FALSE;
}

BOOL WINAPI GetFileInfo(const char* path, XMPFILE file, float** length, char** tags) {
    LogLine("cb: GetFileInfo(%s)", RedactUrl(path, "(null)").c_str());
    MediaSession* session = OpenMedia(path, file);
    if (!session)
        return FALSE;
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
    return TRUE;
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
