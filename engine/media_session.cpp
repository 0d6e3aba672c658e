#include "engine/media_session.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "engine/host_io.h"
#include "engine/log.h"
#include "engine/root_store.h"
#include "engine/text_util.h"

static const int64_t kProbeSize = 33554432;
static const int64_t kMaxAnalyzeDuration = 10000000;
static const char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

const char* CodecShortName(enum AVCodecID id, const AVCodec* decoder) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(id);
    return descriptor ? descriptor->name : decoder->name;
}

// Opens a decoder context; threads and options are set only for video (see below).
static DecoderOpenResult OpenContext(const AVCodecParameters* parameters, const AVCodec* decoder,
                                     const AVStream* videoStream, AVCodecContext** context) {
    *context = avcodec_alloc_context3(decoder);
    if (!*context)
        return kDecoderNoContext;
    AVDictionary* options = NULL;
    int r = avcodec_parameters_to_context(*context, parameters);
    if (r >= 0 && videoStream)
        ChooseVideoThreads(*context, videoStream, &options);
    if (r >= 0)
        r = avcodec_open2(*context, decoder, &options);
    av_dict_free(&options);
    if (r < 0) {
        avcodec_free_context(context);
        return kDecoderOpenFailed;
    }
    return kDecoderOpened;
}

DecoderOpenResult OpenDecoderContext(const AVCodecParameters* parameters, const AVCodec* decoder,
                                     AVCodecContext** context) {
    return OpenContext(parameters, decoder, NULL, context);
}

DecoderOpenResult OpenVideoDecoderContext(const AVStream* stream, const AVCodec* decoder,
                                          AVCodecContext** context) {
    return OpenContext(stream->codecpar, decoder, stream, context);
}

// Video decoding uses FFmpeg's threads, by one rule on every architecture: as many as FFmpeg
// itself would pick for the machine (one more than its cores, at most 16), but no more than one
// per 640x480 pictures' worth of pixels, since one core decodes small pictures hundreds of times
// a second. Frame threads where they can be, as they decode most pictures a second; but every
// frame thread holds one more picture back before the first comes out, and keeps a picture of its
// own in memory beside the references:
// - for a sparse stream (slides, a few pictures a minute) the pictures held back would be minutes
//   of delay, so there only slice threads are used, and dav1d gets no frame delay;
// - the frame threads' memory must stay within kFrameThreadBytes, so that a 32-bit host finds room
//   for it in its 2 GB of address space beside everything else. Measured at 4K (H.264 and HEVC,
//   x86_64, the peak of the process): each frame thread costs two pictures' worth (24 and 25.5
//   MiB for 12 MiB pictures), over about 215 MiB that do not depend on the threads (references,
//   packets, the converted pictures); 3 threads peaked at 289 and 309 MiB, 9 at 434 and 462 MiB.
//   So 4K 8-bit gets at most 10 frame threads (about 460 MiB), 10-bit 4K 5, 8K 2, 10-bit 8K
//   none; slice threads hold no pictures of their own and are not bounded.
static const int kMostVideoThreads = 16;
static const int64_t kPixelsPerThread = 640 * 480;
// Frame threads only where the pictures they hold back span at most this many seconds.
static const double kLongestHoldBack = 1.0;
static const int64_t kFrameThreadBytes = (int64_t)256 << 20;
// What one frame thread costs, in decoded pictures.
static const int kPicturesPerFrameThread = 2;

bool gVideoFrameThreads = true;

// Bytes of one decoded picture of the stream as FFmpeg's buffer pools allocate it (rows and
// height aligned); 8-bit 4:2:0 when the format is not known yet.
static int64_t DecodedPictureBytes(const AVCodecParameters* parameters) {
    AVPixelFormat format = parameters->format >= 0 ? (AVPixelFormat)parameters->format
                                                    : AV_PIX_FMT_YUV420P;
    int width = FFALIGN(parameters->width, 64), height = FFALIGN(parameters->height, 64);
    int bytes = av_image_get_buffer_size(format, width, height, 64);
    if (bytes <= 0)
        bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 64);
    return bytes > 0 ? bytes : 0;
}

void ChooseVideoThreads(AVCodecContext* context, const AVStream* stream, AVDictionary** options) {
    int cores = av_cpu_count();
    int threads = cores + 1 < kMostVideoThreads ? cores + 1 : kMostVideoThreads;
    int64_t pixels = (int64_t)stream->codecpar->width * stream->codecpar->height;
    int64_t bySize = pixels > 0 ? (pixels + kPixelsPerThread - 1) / kPixelsPerThread : 1;
    if (bySize < threads)
        threads = (int)bySize;
    int64_t pictureBytes = DecodedPictureBytes(stream->codecpar);
    int64_t byMemory = pictureBytes > 0 ? kFrameThreadBytes / (pictureBytes * kPicturesPerFrameThread)
                                        : kMostVideoThreads;
    AVRational rate = stream->avg_frame_rate;
    double perSecond = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
    bool frameThreads = gVideoFrameThreads && threads > 1 && byMemory >= 2 && perSecond > 0 &&
                        (threads - 1) / perSecond <= kLongestHoldBack;
    if (frameThreads && threads > byMemory)
        threads = (int)byMemory;
    context->thread_count = threads;
    context->thread_type = frameThreads ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
    if (!frameThreads)
        av_dict_set(options, "max_frame_delay", "1", 0);
}

// FFmpeg's probes read the name without a test; an absent path is an empty name to them.
static const char* FfmpegName(const char* path) {
    return path ? path : "";
}

static const char* FormatName(const AVFormatContext* format) {
    return format && format->iformat && format->iformat->name ? format->iformat->name : "?";
}

// Everything the session's readers have read: through the I/O contexts its demultiplexer opened,
// open and closed, and through the main one when that one was not among them (a custom one).
static int64_t BytesRead(const MediaSession* session) {
    const AVFormatContext* format = session->format;
    int64_t bytes = session->directIoClosedBytes;
    bool mainCounted = false;
    for (int i = 0; i < session->directIoCount; i++) {
        bytes += session->directIo[i]->bytes_read;
        mainCounted = mainCounted || (format && session->directIo[i] == format->pb);
    }
    if (format && format->pb && !mainCounted)
        bytes += format->pb->bytes_read;
    return bytes;
}

// FFmpeg's own io_open and io_close2, which ours pass every call on to. A context allocated by
// avformat_alloc_context starts with them; every open stores the same two functions here.
typedef int (*IoOpenFn)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);
typedef int (*IoCloseFn)(AVFormatContext*, AVIOContext*);
static std::atomic<IoOpenFn> gFfmpegIoOpen;
static std::atomic<IoCloseFn> gFfmpegIoClose;

// The session whose direct open made the format context; NULL for a context that FFmpeg made
// itself and gave our callbacks (the IMF reader's own, say), whose contexts are not counted.
static MediaSession* SessionOf(AVFormatContext* format) {
    MediaSession* session = (MediaSession*)format->opaque;
    return session && session->format == format ? session : NULL;
}

// Whether the server of url answers a request for a range with that range. FFmpeg takes
// "Accept-Ranges: bytes" for a yes, but some servers say it and still send the whole body from
// its start to every request, which FFmpeg would then read as the bytes where it asked to be.
// FFmpeg's http refuses an answer that does not begin at the offset asked for, so a request for
// the second byte alone tells, at the cost of one short request. asked: the options the main
// context was opened with.
static bool ServesRanges(AVFormatContext* format, const char* url, int flags,
                         const AVDictionary* asked) {
    AVDictionary* options = NULL;
    av_dict_copy(&options, asked, 0);
    av_dict_set(&options, "offset", "1", 0);
    av_dict_set(&options, "end_offset", "2", 0);
    AVIOContext* second = NULL;
    int r = gFfmpegIoOpen.load()(format, &second, url, flags, &options);
    av_dict_free(&options);
    if (r < 0)
        return false;
    gFfmpegIoClose.load()(format, second);
    return true;
}

// The main context of a direct open over http(s), just opened and not read yet: FFmpeg takes it
// as seekable when the server says it serves ranges. One that doesn't really is made unseekable
// before the demultiplexer looks (an Ogg reader would otherwise read the whole body for its
// length and never get back), and FFmpeg's reconnect, which would ask for a range, is turned
// off: the server's answer would be the body from its start again.
static void KeepToRangesServed(AVFormatContext* format, AVIOContext* pb, const char* url,
                               int flags, const AVDictionary* asked) {
    if (!(pb->seekable & AVIO_SEEKABLE_NORMAL))
        return;
    const char* protocol = avio_find_protocol_name(url);
    if (!protocol || (strcmp(protocol, "http") != 0 && strcmp(protocol, "https") != 0))
        return;
    if (ServesRanges(format, url, flags, asked))
        return;
    pb->seekable = 0;
    av_opt_set_int(pb, "reconnect", 0, AV_OPT_SEARCH_CHILDREN);
    LogLine("direct-net: the server ignores ranges, the stream can't seek");
}

// The demultiplexer opens an I/O context (its main one, a playlist, a segment): FFmpeg opens it
// as always, and the session keeps it in view for the watch.
static int WatchedIoOpen(AVFormatContext* format, AVIOContext** pb, const char* url, int flags,
                         AVDictionary** options) {
    MediaSession* session = SessionOf(format);
    // FFmpeg opens the main context into the format context's own pointer.
    bool mainContext = session && pb == &format->pb;
    AVDictionary* asked = NULL;
    if (mainContext && options)
        av_dict_copy(&asked, *options, 0);
    int r = gFfmpegIoOpen.load()(format, pb, url, flags, options);
    if (r >= 0 && mainContext && *pb)
        KeepToRangesServed(format, *pb, url, flags, asked);
    av_dict_free(&asked);
    if (r < 0 || !session || !*pb)
        return r;
    session->directIoOpened++;
    if (session->directIoCount == session->directIoCapacity) {
        int capacity = session->directIoCapacity ? session->directIoCapacity * 2 : 8;
        AVIOContext** grown =
            (AVIOContext**)realloc(session->directIo, capacity * sizeof(AVIOContext*));
        if (!grown)
            return r;  // read on unwatched; only the bound may then end it early
        session->directIo = grown;
        session->directIoCapacity = capacity;
    }
    session->directIo[session->directIoCount++] = *pb;
    return r;
}

// The demultiplexer closes one: what it read stays counted.
static int WatchedIoClose(AVFormatContext* format, AVIOContext* pb) {
    MediaSession* session = SessionOf(format);
    for (int i = 0; session && pb && i < session->directIoCount; i++) {
        if (session->directIo[i] == pb) {
            session->directIoClosedBytes += pb->bytes_read;
            session->directIo[i] = session->directIo[--session->directIoCount];
            break;
        }
    }
    return gFfmpegIoClose.load()(format, pb);
}

void ArmReadWatch(MediaSession* session) {
    int64_t bytes = BytesRead(session);
    if (bytes != session->watchBytes)
        session->watchGaveUp = 0;
    session->watchBytes = bytes;
    session->watchTick = GetTickCount();
    session->fileWaiting = 0;
    session->fileStallLogged = 0;
}

void InterruptSessionReads(MediaSession* session) {
    if (session)
        InterlockedExchange(&session->readsInterrupted, 1);
}

// FFmpeg asks this while a network read or connect of a direct open waits (about every 100 ms)
// and before each read, through any of the session's I/O contexts; non-zero ends the wait with
// AVERROR_EXIT. Called on the thread that reads, which holds the decode lock unless it is the
// open. A byte through any of the contexts counts as data, so a link that is slow but steady is
// never given up, whichever context of an HLS or DASH stream happens to wait.
static int DirectReadInterrupt(void* opaque) {
    MediaSession* session = (MediaSession*)opaque;
    if (session->readsInterrupted || gHostMisc->IsStopRequested())
        return 1;
    int64_t bytes = BytesRead(session);
    DWORD now = GetTickCount();
    if (bytes != session->watchBytes) {
        session->watchBytes = bytes;
        session->watchTick = now;
        session->watchGaveUp = 0;
        return 0;
    }
    // Once given up, the session's every later wait is given up at once until a byte comes: what
    // FFmpeg tries next (a reconnect, the next HLS segment, again in the next decode call) would
    // otherwise wait as long again each time, and the stream would end only after many bounds.
    if (session->watchGaveUp)
        return 1;
    if (now - session->watchTick < kDirectStallMs)
        return 0;
    LogLine("direct-net: no data for %lu ms, read given up", (unsigned long)kDirectStallMs);
    session->watchGaveUp = 1;
    return 1;
}

// FFmpeg asks this of a session read through the host file where it works long without reading,
// as a game-music seek that emulates up to its target; non-zero ends that work with AVERROR_EXIT.
// The reads themselves give up on the stop request in HostFileRead.
static int HostFileSessionInterrupt(void* opaque) {
    const MediaSession* session = (const MediaSession*)opaque;
    return session->readsInterrupted || gHostMisc->IsStopRequested();
}

// FFmpeg opens the path itself with network options. Peers of TLS connections are verified
// against the system's trusted roots; without those the open fails and the host file follows.
// A read that waits, the open's own included, gives up on the host's stop request, on Close, or
// after kDirectStallMs without a byte through any of the I/O contexts the demultiplexer opens
// (io_open and io_close2 are ours to see them; concat's inputs are opened without them).
static void OpenDirect(MediaSession* session, const char* path) {
    AVFormatContext* format = avformat_alloc_context();
    if (!format)
        return;
    format->probesize = kProbeSize;
    format->max_analyze_duration = kMaxAnalyzeDuration;
    format->interrupt_callback.callback = DirectReadInterrupt;
    format->interrupt_callback.opaque = session;
    format->opaque = session;
    gFfmpegIoOpen.store(format->io_open);
    gFfmpegIoClose.store(format->io_close2);
    format->io_open = WatchedIoOpen;
    format->io_close2 = WatchedIoClose;
    AVDictionary* options = NULL;
    av_dict_set(&options, "user_agent", kUserAgent, 0);
    // A reconnect goes on where the connection dropped, which only a server that serves ranges
    // can do; FFmpeg would reconnect any other stream from its start, and a body without a length
    // (one that ends when the connection closes) would then play again and again.
    av_dict_set(&options, "reconnect", "1", 0);
    av_dict_set(&options, "reconnect_streamed", "0", 0);
    av_dict_set(&options, "reconnect_delay_max", "5", 0);
    av_dict_set(&options, "verify", "1", 0);
    av_dict_set(&options, "tls_verify", "1", 0);
    if (const char* roots = RootCertificateFile())
        av_dict_set(&options, "ca_file", roots, 0);
    // The interrupt callback watches the reader through session->format; a failed open frees the
    // context and clears the pointer.
    session->format = format;
    ArmReadWatch(session);
    int r = avformat_open_input(&session->format, FfmpegName(path), NULL, &options);
    av_dict_free(&options);
    if (r < 0) {
        // FFmpeg closed what it had opened; the host file's reader starts from nothing.
        session->directIoCount = 0;
        session->directIoOpened = 0;
        session->directIoClosedBytes = 0;
        session->watchGaveUp = 0;
        LogLine("direct-net failed %d, using XMPFILE layer", r);
        return;
    }
    session->openedDirect = 1;
    // The demultiplexer seeks in what it reads: in the main context when that one can seek (its
    // server serves ranges), in a playlist's segments (HLS, DASH) by opening them anew, or by
    // means of its own when it opened no context through us (RTSP).
    const AVIOContext* input = session->format->pb;
    session->seekable = !input || (input->seekable & AVIO_SEEKABLE_NORMAL) ||
                        session->directIoOpened > 1;
    LogLine("direct-net open ok: format=%s file=%s", FormatName(session->format),
            RedactUrl(path, "?").c_str());
}

// Returns false when the session must be given up (nothing logged for these failures).
static bool OpenThroughHostFile(MediaSession* session, const char* path) {
    unsigned char* buffer = (unsigned char*)av_malloc(kHostIoBufferSize);
    AVIOContext* io = buffer ? avio_alloc_context(buffer, kHostIoBufferSize, 0, session,
                                                  HostFileRead, NULL,
                                                  session->seekable ? HostFileSeek : NULL)
                             : NULL;
    if (!io) {
        av_free(buffer);
        return false;
    }
    session->io = io;
    io->seekable = session->seekable ? AVIO_SEEKABLE_NORMAL : 0;

    session->format = avformat_alloc_context();
    if (!session->format)
        return false;
    session->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    session->format->pb = io;
    session->format->interrupt_callback.callback = HostFileSessionInterrupt;
    session->format->interrupt_callback.opaque = session;
    session->format->probesize = kProbeSize;
    session->format->max_analyze_duration = kMaxAnalyzeDuration;
    int r = avformat_open_input(&session->format, FfmpegName(path), NULL, NULL);
    if (r < 0) {
        LogLine("open_input FAILED %d file=%s", r, RedactUrl(path, "?").c_str());
        return false;
    }
    return true;
}

static bool OpenAudioDecoder(MediaSession* session) {
    int index = av_find_best_stream(session->format, AVMEDIA_TYPE_AUDIO, -1, -1, NULL, 0);
    if (index < 0)
        return false;
    session->audioStream = index;
    AVCodecParameters* parameters = session->format->streams[index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder)
        return false;
    if (OpenDecoderContext(parameters, decoder, &session->audioDecoder) != kDecoderOpened)
        return false;
    // Frames then carry times in the stream's base also where the decoder trims priming samples,
    // which the skip after a seek places frames by.
    session->audioDecoder->pkt_timebase = session->format->streams[index]->time_base;
    session->audioCodecName = CodecShortName(parameters->codec_id, decoder);
    return true;
}

// The host's clock starts with the first audio sample it is given, so that sample's time is the
// session's zero: the audio stream's start, else the container's (the earliest of all streams),
// else 0. Audio that starts after the video (an MKV track delay, a cut broadcast) then keeps its
// pictures in step from the first second.
static double SessionZero(const AVFormatContext* format, const AVStream* audio) {
    if (audio->start_time != AV_NOPTS_VALUE && audio->time_base.den != 0)
        return audio->start_time * av_q2d(audio->time_base);
    if (format->start_time != AV_NOPTS_VALUE)
        return format->start_time / (double)AV_TIME_BASE;
    return 0.0;
}

// True when the track's "DURATION" tag is the span mkvmerge measured: its statistics name the
// tag, and the bit rate they give is the track's bytes over that span. An FFmpeg remux copies the
// statistics, but the tag it writes in place of theirs is where the last frame ends; with audio
// that starts late the two differ by the delay, and so does the bit rate the span would give.
// mkvmerge rounds the rate down to whole bits per second; the slack is more than that, while a
// delay this bound hides is at most that share of the length.
static bool DurationTagIsSpan(const AVDictionary* metadata, double tagged) {
    const AVDictionaryEntry* statistics = av_dict_get(metadata, "_STATISTICS_TAGS", NULL, 0);
    if (!statistics || !strstr(statistics->value, "DURATION"))
        return false;
    const AVDictionaryEntry* rate = av_dict_get(metadata, "BPS", NULL, 0);
    const AVDictionaryEntry* bytes = av_dict_get(metadata, "NUMBER_OF_BYTES", NULL, 0);
    double bitsPerSecond = rate ? ParseWholeNumber(rate->value) : -1.0;
    double byteCount = bytes ? ParseWholeNumber(bytes->value) : -1.0;
    if (bitsPerSecond <= 0 || byteCount <= 0)
        return true;  // nothing to check the tag against
    double spanRate = byteCount * 8 / tagged;
    return fabs(spanRate - bitsPerSecond) <= 1 + bitsPerSecond * 0.001;
}

// Where the audio ends, in the timestamps' seconds; NAN when nothing tells. zero is where it
// begins (SessionZero). In order of trust:
// - the audio stream's own length: most containers give one (MP4, Ogg, FLAC, WAV, MP3's frame
//   count; the transport stream's from its last timestamps);
// - the track's "DURATION" tag, which Matroska's writers put on every track: FFmpeg writes the
//   end of its last frame, mkvmerge (which says so in "_STATISTICS_TAGS") the span from its
//   first frame (DurationTagIsSpan);
// - the container's end, which is the longest of its streams: right for a medium whose streams
//   end together, too long for one whose audio ends before its video and that says nothing of
//   its own (an AVI, a Matroska file without the tag). A seek past the audio's end then reads to
//   the end of the input, at the demultiplexer's speed, and the track ends there.
static double AudioEnd(const AVFormatContext* format, const AVStream* audio, double zero) {
    double base = audio->time_base.num > 0 && audio->time_base.den > 0 ? av_q2d(audio->time_base)
                                                                       : 0.0;
    if (base > 0 && audio->duration > 0)
        return zero + audio->duration * base;

    const AVDictionaryEntry* tag = av_dict_get(audio->metadata, "DURATION", NULL, 0);
    double tagged = tag ? ParseDurationTag(tag->value) : -1.0;
    if (tagged > 0) {
        // An end at or before the start can only be a span.
        bool span = tagged <= zero || DurationTagIsSpan(audio->metadata, tagged);
        return span ? zero + tagged : tagged;
    }

    if (format->duration > 0) {
        double start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
        return (start + format->duration) / AV_TIME_BASE;
    }
    return NAN;
}

// Never fails the open: a medium whose video can't be decoded still plays its audio.
static void OpenVideoDecoder(MediaSession* session) {
    AVFormatContext* format = session->format;
    int index = -1;
    for (unsigned i = 0; i < format->nb_streams; i++) {
        const AVStream* stream = format->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            index = (int)i;
            break;
        }
    }
    LogLine("video scan: candidate stream idx=%d", index);
    if (index < 0) {
        LogLine("no video stream found at open (may appear later)");
        return;
    }
    AVCodecParameters* parameters = format->streams[index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder) {
        LogLine("no video decoder for codec %d", (int)parameters->codec_id);
        return;
    }
    AVCodecContext* context;
    DecoderOpenResult opened = OpenVideoDecoderContext(format->streams[index], decoder, &context);
    if (opened == kDecoderOpenFailed)
        LogLine("video decoder open FAILED");
    if (opened != kDecoderOpened)
        return;
    session->videoDecoder = context;
    session->videoStream = index;
    session->videoWidth = parameters->width;
    session->videoHeight = parameters->height;
    session->videoCodecName = CodecShortName(parameters->codec_id, decoder);
    LogLine("video decoder OPEN: %s %dx%d", session->videoCodecName, session->videoWidth,
            session->videoHeight);
}

static bool OpenResampler(MediaSession* session) {
    AVCodecContext* decoder = session->audioDecoder;
    if (decoder->sample_rate <= 0 || decoder->ch_layout.nb_channels <= 0)
        return false;
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        int channels = decoder->ch_layout.nb_channels;
        av_channel_layout_uninit(&decoder->ch_layout);
        av_channel_layout_default(&decoder->ch_layout, channels);
    }
    if (swr_alloc_set_opts2(&session->resampler, &decoder->ch_layout, AV_SAMPLE_FMT_FLT,
                            decoder->sample_rate, &decoder->ch_layout, decoder->sample_fmt,
                            decoder->sample_rate, 0, NULL) < 0)
        return false;
    if (swr_init(session->resampler) < 0)
        return false;
    if (av_channel_layout_copy(&session->outputLayout, &decoder->ch_layout) < 0)
        return false;
    session->outputRate = decoder->sample_rate;
    session->inputFormat = decoder->sample_fmt;
    session->inputRate = decoder->sample_rate;
    session->inputChannels = decoder->ch_layout.nb_channels;
    return true;
}

MediaSession* OpenMedia(const char* path, XMPFILE file) {
    MediaSession* session = (MediaSession*)calloc(1, sizeof(MediaSession));
    if (!session)
        return NULL;
    session->videoStream = -1;
    session->file = file;
    session->lastAudioEnd = NAN;
    session->nextFrameTime = NAN;
    session->fedTime = NAN;
    session->damageSince = NAN;

    DWORD kind = gHostFile->GetFileKind(file);
    session->seekable = kind != 3;
    session->network = kind > 1;

    if (!file || IsUrl(path))
        OpenDirect(session, path);

    if (!session->format) {
        if (!file) {
            LogLine("open: no XMPFILE and direct open failed");
            CloseMedia(session);
            return NULL;
        }
        if (!OpenThroughHostFile(session, path)) {
            CloseMedia(session);
            return NULL;
        }
    }

    AVFormatContext* format = session->format;
    LogLine("open ok: format=%s streams=%u file=%s", FormatName(format), format->nb_streams,
            RedactUrl(path, "?").c_str());

    if (avformat_find_stream_info(format, NULL) < 0)
        LogLine("find_stream_info failed (continuing)");

    for (unsigned i = 0; i < format->nb_streams; i++) {
        const AVCodecParameters* p = format->streams[i]->codecpar;
        LogLine("  stream %u: type=%d codec=%d %dx%d", i, (int)p->codec_type, (int)p->codec_id,
                p->width, p->height);
    }

    if (!OpenAudioDecoder(session)) {
        CloseMedia(session);
        return NULL;
    }
    OpenVideoDecoder(session);
    if (!OpenResampler(session)) {
        CloseMedia(session);
        return NULL;
    }

    session->audioFrame = av_frame_alloc();
    session->packet = av_packet_alloc();
    if (!session->audioFrame || !session->packet) {
        CloseMedia(session);
        return NULL;
    }

    const AVStream* audio = format->streams[session->audioStream];
    session->startTime = SessionZero(format, audio);
    session->knownStreams = format->nb_streams;

    // The host's length is the audio that plays: from the session's zero to the audio's end.
    double end = AudioEnd(format, audio, session->startTime);
    if (end > session->startTime)
        session->duration = end - session->startTime;
    session->endKnown =
        session->duration > 0 || (session->file && !session->openedDirect && kind != 3);

    int64_t bitRate = audio->codecpar->bit_rate;
    if (bitRate == 0)
        bitRate = format->bit_rate;
    session->bitRateKbps = (unsigned)((uint64_t)bitRate / 1000);

    // Where nothing in the medium tells its length and FFmpeg can't read its end, it guesses one
    // from the size and the bit rate, which for variable rates is far off (an Ogg Vorbis stream of
    // 40 s: 32 s). A stream that can't be sought has no length rather than a wrong one.
    if (session->openedDirect && !session->seekable &&
        format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        session->duration = 0;
    return session;
}

void CloseMedia(MediaSession* session) {
    if (!session)
        return;
    if (session->resampler)
        swr_free(&session->resampler);
    if (session->audioDecoder)
        avcodec_free_context(&session->audioDecoder);
    if (session->videoDecoder)
        avcodec_free_context(&session->videoDecoder);
    if (session->format)
        avformat_close_input(&session->format);
    if (session->io) {
        // FFmpeg may have replaced the buffer first handed to it; free the one it holds now.
        av_freep(&session->io->buffer);
        avio_context_free(&session->io);
    }
    if (session->audioFrame)
        av_frame_free(&session->audioFrame);
    if (session->packet)
        av_packet_free(&session->packet);
    for (int i = 0; i < kStashSize; i++)
        if (session->stash[i])
            av_packet_free(&session->stash[i]);
    av_channel_layout_uninit(&session->outputLayout);
    free(session->directIo);
    free(session->samples);
    free(session);
}
