/*
 * Host callbacks that describe the current session: its audio format record, a one-line summary, a
 * tab-separated general text and its metadata lines. Each one takes gDecodeLock, reads
 * gCurrentSession under it and releases it before returning. When there is no session, the output
 * is left as it was. Texts are built by AppendBounded, which advances a shared `used` count so
 * each piece lands after the last.
 */
#include "engine/format_info.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/samplefmt.h>
}

#include "engine/log.h"
#include "engine/media_session.h"
#include "engine/session.h"
#include "engine/text_util.h"

void WINAPI SetFormat(HostAudioFormat* audioFormat) {
    LogLine("cb: SetFormat");
    EnterCriticalSection(&gDecodeLock);
    MediaSession* session = gCurrentSession;
    // No guard object releases the lock, so every early return must leave the critical section
    // itself.
    if (!session) {
        LeaveCriticalSection(&gDecodeLock);
        return;
    }
    const AVCodecContext* decoder = session->audioDecoder;
    audioFormat->rate = (DWORD)decoder->sample_rate;
    audioFormat->channels = (DWORD)decoder->ch_layout.nb_channels;
    audioFormat->resolution = (WORD)SourceResolution(
        decoder->bits_per_raw_sample, av_get_bytes_per_sample(decoder->sample_fmt));
    // Only a native-order layout carries a bitmask, and other orders report 0. Bits above the low
    // 16 are cut, so 0x1003F becomes 0x3F.
    audioFormat->channelMask = decoder->ch_layout.order == AV_CHANNEL_ORDER_NATIVE
                                   ? (WORD)(decoder->ch_layout.u.mask & 0xFFFF)
                                   : 0;
    LeaveCriticalSection(&gDecodeLock);
}

void WINAPI GetShortInfo(char* textOut, char* unused) {
    (void)unused;
    EnterCriticalSection(&gDecodeLock);
    MediaSession* session = gCurrentSession;
    // A null textOut is skipped as well; the second buffer is never written.
    if (session && textOut) {
        size_t used = 0;
        AppendBounded(textOut, kShortInfoSize, &used, "%.*s", kInfoNameMax,
                      session->audioCodecName ? session->audioCodecName : "?");
        // A zero bit rate means unknown and is left out, giving "aac - 44100hz" instead of "aac -
        // 128kb/s - 44100hz".
        if (session->bitRateKbps)
            AppendBounded(textOut, kShortInfoSize, &used, " - %ukb/s", session->bitRateKbps);
        AppendBounded(textOut, kShortInfoSize, &used, " - %dhz",
                      session->audioDecoder->sample_rate);
    }
    LeaveCriticalSection(&gDecodeLock);
}

void WINAPI GetGeneralInfo(char* textOut) {
    LogLine("cb: GetGeneralInfo");
    EnterCriticalSection(&gDecodeLock);
    MediaSession* session = gCurrentSession;
    if (!session) {
        LeaveCriticalSection(&gDecodeLock);
        return;
    }
    const AVInputFormat* input = session->format->iformat;
    // Either the input format or its long name may be absent; both fall back to "?".
    const char* longName = input && input->long_name ? input->long_name : "?";
    size_t used = 0;
    // Each pair is label, tab, value, ended by a lone carriage return.
    AppendBounded(textOut, kGeneralInfoSize, &used, "Format\t%.*s\r", kInfoNameMax, longName);
    AppendBounded(textOut, kGeneralInfoSize, &used, "Audio codec\t%.*s\r", kInfoNameMax,
                  session->audioCodecName ? session->audioCodecName : "?");
    // videoStream stays -1 unless the video decoder opened, so the width and height shown are ones
    // recorded at that open.
    if (session->videoStream >= 0)
        AppendBounded(textOut, kGeneralInfoSize, &used, "Video\t%.*s %dx%d\r", kInfoNameMax,
                      session->videoCodecName ? session->videoCodecName : "?",
                      session->videoWidth, session->videoHeight);
    if (session->bitRateKbps)
        AppendBounded(textOut, kGeneralInfoSize, &used, "Bit rate\t%u kbps\r",
                      session->bitRateKbps);
    AppendBounded(textOut, kGeneralInfoSize, &used, "Sample rate\t%d hz\rChannels\t%d\r",
                  session->audioDecoder->sample_rate, session->audioDecoder->ch_layout.nb_channels);
    LeaveCriticalSection(&gDecodeLock);
}

void WINAPI GetMessage(char* textOut) {
    LogLine("cb: GetMessage");
    EnterCriticalSection(&gDecodeLock);
    MediaSession* session = gCurrentSession;
    if (!session) {
        LeaveCriticalSection(&gDecodeLock);
        return;
    }
    // Stream tags come before container tags; a key present in both is sent twice.
    AVDictionary* dictionaries[] = {session->format->streams[session->audioStream]->metadata,
                                    session->format->metadata};
    char* position = textOut;
    for (AVDictionary* dictionary : dictionaries) {
        const AVDictionaryEntry* entry = NULL;
        // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous
        // entry continues from it. Each AddMessageLine returns the position for the next line and
        // runs with the lock held.
        while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != NULL)
            position = gHostMisc->AddMessageLine(position, entry->key, entry->value);
    }
    LeaveCriticalSection(&gDecodeLock);
}
