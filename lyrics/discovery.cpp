#include "lyrics/discovery.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/log.h"
#include "engine/media_session.h"
#include "engine/strutil.h"
#include "engine/text_util.h"
#include "lyrics/id3v2.h"
#include "lyrics/lrc.h"
#include "lyrics/lyrics_service.h"
#include "lyrics/lyrics_settings.h"
#include "lyrics/lyrics_state.h"
#include "lyrics/lyrics_text.h"
#include "lyrics/sidecar_path.h"
#include "lyrics/sidecar_text.h"
#include "lyrics/track_names.h"

LPTHREAD_START_ROUTINE gFetchThreadStart = LyricsFetchThread;

static const size_t kNameSize = 512;
static const UINT kChineseCodePage = 936;
// A sidecar is read whole into memory; lyrics never come near this, and a larger file would take
// much of a 32-bit host's address space.
static const long long kSidecarMaxBytes = 16LL * 1024 * 1024;
// Looked up in this order; the lookup ignores case, so the first two find the same entry.
static const char* const kLyricTagNames[] = {"LYRICS", "lyrics", "unsynced_lyrics", "SYNCLRC", "comment"};

enum { kStateNone = 0, kStateFetching = 1, kStateReady = 2 };

// ---- artist and title ---------------------------------------------------------------------------

// The format's metadata, then the audio stream's; NULL for one that is missing.
static void MetadataDictionaries(const MediaSession* session, AVDictionary* dictionaries[2]) {
    dictionaries[0] = dictionaries[1] = NULL;
    const AVFormatContext* format = session->format;
    if (!format)
        return;
    dictionaries[0] = format->metadata;
    if (session->audioStream >= 0 && (unsigned)session->audioStream < format->nb_streams)
        dictionaries[1] = format->streams[session->audioStream]->metadata;
}

// An empty value in the first dictionary leaves the buffer empty, so the second is asked.
static void NameFromMetadata(AVDictionary* const dictionaries[2], const char* key, char* value) {
    for (int i = 0; i < 2 && !value[0]; i++) {
        if (!dictionaries[i])
            continue;
        const AVDictionaryEntry* entry = av_dict_get(dictionaries[i], key, NULL, 0);
        if (entry && entry->value)
            CopyBounded(value, kNameSize, entry->value);
    }
}

static size_t ReadFromFile(void* file, unsigned char* buffer, size_t count) {
    return fread(buffer, 1, count, (FILE*)file);
}

static bool SkipInFile(void* file, uint32_t count) {
    return fseek((FILE*)file, (long)count, SEEK_CUR) == 0;  // count is at most kId3MaxFrameSize
}

// A title or artist frame's text, the encoding byte first. Code-page and UTF-8 texts longer than
// kId3MaxTextUnits units are cut there, as UTF-16 texts are, so that a long title still names the
// track; a whole payload always fits the conversion buffer (one unit per byte at most).
static void DecodeId3Text(void* context, const unsigned char* payload, size_t count, char* value) {
    wchar_t units[kId3MaxPayload];
    int unitCount = 0;
    const unsigned char* text = payload + 1;
    int textSize = (int)(count - 1);  // at most kId3MaxPayload - 1
    switch (payload[0]) {
    case 0:
    case 3:
        unitCount = MultiByteToWideChar(payload[0] == 0 ? CP_ACP : CP_UTF8, 0, (const char*)text,
                                        textSize, units, (int)kId3MaxPayload);
        if (unitCount > (int)kId3MaxTextUnits)
            unitCount = (int)kId3MaxTextUnits;
        break;
    case 1:
    case 2: {
        uint16_t utf16[kId3MaxTextUnits];
        unitCount = (int)Id3Utf16Units(payload[0], text, (size_t)textSize, utf16);
        for (int i = 0; i < unitCount; i++)
            units[i] = (wchar_t)utf16[i];
        break;
    }
    default:
        return;
    }
    while (unitCount > 0 && units[unitCount - 1] == 0)
        unitCount--;
    if (unitCount <= 0)
        return;
    char utf8[kId3MaxTextUnits * 3 + 1];  // three bytes per unit at most, four per pair
    int bytes = WideCharToMultiByte(CP_UTF8, 0, units, unitCount, utf8, (int)sizeof utf8 - 1, NULL, NULL);
    if (bytes <= 0)
        return;
    utf8[bytes] = '\0';
    CopyBounded(value, kId3ValueSize, utf8);
}

static void NamesFromId3(const char* path, char* artist, char* title) {
    wchar_t* widePath = Utf8ToWide(path);
    FILE* file = widePath ? _wfopen(widePath, L"rb") : NULL;
    free(widePath);
    if (!file)
        return;
    char id3Artist[kId3ValueSize] = "";
    char id3Title[kId3ValueSize] = "";
    Id3Source source = {file, ReadFromFile, SkipInFile, DecodeId3Text};
    ReadId3Names(&source, id3Artist, id3Title);
    fclose(file);
    if (!artist[0] && id3Artist[0])
        CopyBounded(artist, kNameSize, id3Artist);
    if (!title[0] && id3Title[0])
        CopyBounded(title, kNameSize, id3Title);
}

static void NamesFromFileName(const char* path, char* artist, char* title) {
    TrackNameParts parts;
    SplitTrackFileName(path, &parts);
    if (!artist[0] && parts.left[0])
        CopyBounded(artist, kNameSize, parts.left);
    if (!title[0])
        CopyBounded(title, kNameSize, parts.right[0] ? parts.right : parts.name);
}

// ---- local lyrics -------------------------------------------------------------------------------

// GBK text to a new UTF-8 text; NULL when either conversion gives nothing.
static char* CodePage936ToUtf8(const unsigned char* bytes, size_t count) {
    if (count == 0 || count > INT_MAX)
        return NULL;
    char* text = NULL;
    int units = MultiByteToWideChar(kChineseCodePage, 0, (const char*)bytes, (int)count, NULL, 0);
    wchar_t* wide = units > 0 ? (wchar_t*)malloc((size_t)units * sizeof(wchar_t)) : NULL;
    if (wide && MultiByteToWideChar(kChineseCodePage, 0, (const char*)bytes, (int)count, wide, units) == units) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide, units, NULL, 0, NULL, NULL);
        text = size > 0 ? (char*)malloc((size_t)size + 1) : NULL;
        if (text) {
            if (WideCharToMultiByte(CP_UTF8, 0, wide, units, text, size, NULL, NULL) == size) {
                text[size] = '\0';
            } else {
                free(text);
                text = NULL;
            }
        }
    }
    free(wide);
    return text;
}

static char* DecodeSidecarBytes(const unsigned char* bytes, size_t count) {
    size_t offset;
    SidecarEncoding encoding = DetectSidecarEncoding(bytes, count, &offset);
    switch (encoding) {
    case kSidecarUtf8Bom:
    case kSidecarUtf8:
        return DupBytes(bytes + offset, count - offset);
    case kSidecarUtf16LeBom:
    case kSidecarUtf16BeBom:
    case kSidecarUtf16Le:
        return Utf16ToUtf8(bytes + offset, (uint32_t)(count - offset), encoding == kSidecarUtf16BeBom);
    case kSidecarCodePage936:
        break;
    }
    return CodePage936ToUtf8(bytes, count);
}

// The sidecar's text when it looks like LRC, else NULL.
static char* SidecarLrc(const char* path) {
    wchar_t* sidecarPath = SidecarPathFor(path);
    if (!sidecarPath)
        return NULL;
    FILE* file = _wfopen(sidecarPath, L"rb");
    free(sidecarPath);
    if (!file)
        return NULL;
    long long size = -1;
    if (_fseeki64(file, 0, SEEK_END) == 0)
        size = _ftelli64(file);
    if (size > kSidecarMaxBytes) {
        fclose(file);
        LogLine("lrc: sidecar too large (%lld bytes), not read", size);
        return NULL;
    }
    unsigned char* bytes = NULL;
    size_t count = 0;
    if (size >= 0 && _fseeki64(file, 0, SEEK_SET) == 0) {
        bytes = (unsigned char*)malloc(size > 0 ? (size_t)size : 1);
        if (bytes)
            count = fread(bytes, 1, (size_t)size, file);
    }
    fclose(file);
    if (!bytes)
        return NULL;
    char* text = DecodeSidecarBytes(bytes, count);
    free(bytes);
    if (text && !LooksLikeLrc(text)) {
        free(text);
        text = NULL;
    }
    return text;
}

// A copy of the first non-empty lyrics tag that looks like LRC; NULL when none does (or the copy
// can't be made).
static char* TagLrc(AVDictionary* const dictionaries[2]) {
    for (int i = 0; i < 2; i++) {
        if (!dictionaries[i])
            continue;
        for (const char* name : kLyricTagNames) {
            const AVDictionaryEntry* entry = av_dict_get(dictionaries[i], name, NULL, 0);
            if (entry && entry->value && entry->value[0] && LooksLikeLrc(entry->value))
                return DupString(entry->value);
        }
    }
    return NULL;
}

int InstallDiscoveredLyrics(const char* text, const char* source, LONG generation) {
    int count = -1;
    EnterCriticalSection(&gLyricsLock);
    if (LyricsState.generation == generation)
        count = InstallLyrics(text);
    LeaveCriticalSection(&gLyricsLock);
    // Logged after the lock is let go: painting waits for that lock, and must not wait on a file.
    if (count >= 0)
        LogLine("lrc: %s lyrics lines=%d", source, count);
    return count;
}

// ---- the fetch ----------------------------------------------------------------------------------

// Sets the state while generation is current; false when it has moved on.
static bool SetStateIfCurrent(LONG generation, int state) {
    EnterCriticalSection(&gLyricsLock);
    bool current = LyricsState.generation == generation;
    if (current)
        LyricsState.state = state;
    LeaveCriticalSection(&gLyricsLock);
    return current;
}

static BOOL TakeModuleReference(HMODULE* module) {
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCWSTR)(void*)&DiscoverLyrics, module);
}

BOOL (*gTakeModuleReference)(HMODULE* module) = TakeModuleReference;

// Runs the fetch, then lets go of the module reference that StartFetch took for it; the release
// is the thread's last instruction, so no code of ours runs after the module may be unmapped.
static DWORD WINAPI FetchThreadHoldingModule(void* request) {
    gFetchThreadStart(request);
    HMODULE self = NULL;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (LPCWSTR)(void*)&FetchThreadHoldingModule, &self))
        FreeLibraryAndExitThread(self, 0);
    return 0;
}

static void StartFetch(const char* path, bool local, const char* artist, const char* title, LONG generation) {
    if (!LyricsSettings.UseService || !LyricsSettings.ServiceURL[0]) {
        LogLine("lrc: no local lyrics and service off -> none");
        return;
    }
    LogLine("lrc: no local lyrics, fetching from %s (artist=\"%s\" title=\"%s\")", LyricsSettings.ServiceURL,
            artist, title);

    DWORD pinError = 0;  // set when the module reference could not be taken
    EnterCriticalSection(&gFetchLock);
    LyricsFetchRequest* request = (LyricsFetchRequest*)calloc(1, sizeof *request);
    if (request) {
        CopyBounded(request->serviceUrl, sizeof request->serviceUrl, LyricsSettings.ServiceURL);
        CopyBounded(request->artist, sizeof request->artist, artist);
        CopyBounded(request->title, sizeof request->title, title);
        if (path)
            CopyBounded(request->trackPath, sizeof request->trackPath, path);
        request->useService = LyricsSettings.UseService;
        request->saveSidecar = LyricsSettings.SaveSidecar && local ? 1 : 0;
        request->generation = generation;
        // The host may unload the plug-in while a fetch still waits on the network: the thread
        // holds a reference on our module until its very end, so its code stays mapped. Without
        // that reference the thread would run in code that may go, and would let go of a
        // reference it never had.
        HMODULE self = NULL;
        if (!gTakeModuleReference(&self)) {
            pinError = GetLastError() ? GetLastError() : ERROR_MOD_NOT_FOUND;
        } else if (!SetStateIfCurrent(generation, kStateFetching)) {
            FreeLibrary(self);
        } else {
            HANDLE thread = CreateThread(NULL, 0, FetchThreadHoldingModule, request, 0, NULL);
            if (thread) {
                // The previous thread runs on; only our handle to it goes.
                if (lastFetchThread)
                    CloseHandle(lastFetchThread);
                lastFetchThread = thread;
                request = NULL;  // the thread's now
            } else {
                FreeLibrary(self);
                SetStateIfCurrent(generation, kStateNone);
            }
        }
        free(request);
    }
    LeaveCriticalSection(&gFetchLock);
    if (pinError)
        LogLine("lrc: fetch dropped: no reference on the plug-in module (error %lu)", pinError);
}

// ---- discovery ----------------------------------------------------------------------------------

void DiscoverLyrics(const char* path, MediaSession* session) {
    char artist[kNameSize] = "";
    char title[kNameSize] = "";
    AVDictionary* dictionaries[2];
    MetadataDictionaries(session, dictionaries);
    NameFromMetadata(dictionaries, "artist", artist);
    NameFromMetadata(dictionaries, "title", title);

    bool local = !session->network && path && !IsUrl(path);
    if (local && (!artist[0] || !title[0])) {
        NamesFromId3(path, artist, title);
        if (!artist[0] || !title[0])
            NamesFromFileName(path, artist, title);
    }

    LONG generation = NewLyricsGeneration();

    const char* source = "sidecar";
    char* text = local ? SidecarLrc(path) : NULL;
    if (!text) {
        source = "embedded";
        text = TagLrc(dictionaries);
    }
    if (text) {
        int count = InstallDiscoveredLyrics(text, source, generation);
        free(text);
        // Lines installed, or another open or a close has taken over: nothing more to do. A text
        // that gave no line leads to the fetch without trying the other source.
        if (count != 0)
            return;
    }
    StartFetch(path, local, artist, title, generation);
}
