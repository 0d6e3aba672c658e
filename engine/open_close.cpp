#include "engine/open_close.h"

#include <math.h>

#include "engine/clock.h"
#include "engine/log.h"
#include "engine/media_session.h"
#include "engine/session.h"
#include "engine/text_util.h"
#include "lyrics/discovery.h"
#include "lyrics/lyrics_state.h"
#include "video/video_state.h"

static const DWORD kDefaultBufferRate = 32000;  // bytes per second when the medium gives no rate

DWORD WINAPI Open(const char* path, XMPFILE file) {
    LogLine("cb: Open(%s, file=%p)", RedactUrl(path, "(null)").c_str(), file);

    MediaSession* session = OpenMedia(path, file);
    if (!session) {
        EnterCriticalSection(&gDecodeLock);
        gCurrentSession = NULL;
        LeaveCriticalSection(&gDecodeLock);
        // No decode call follows to write a count FFmpeg left pending.
        LogFlushRepeats(true);
        return 0;
    }
    session->videoScanCountdown = 1;
    session->position = 0.0;
    // A path FFmpeg opened itself can be sought, whatever the host file's kind said, when its
    // input can (OpenMedia) and it has a length: a live stream has none, and a seek in it would
    // either read forward at the stream's pace or not move at all.
    if (session->openedDirect)
        session->seekable = session->seekable && session->duration > 0;

    EnterCriticalSection(&gDecodeLock);
    gCurrentSession = session;
    LeaveCriticalSection(&gDecodeLock);

    ClockSet(0.0);

    LogLine("OPEN: vstream=%d audio=%s dur=%.3f seekable=%d", session->videoStream,
            session->audioCodecName ? session->audioCodecName : "?", session->duration,
            session->seekable);

    float length = session->duration > 0 ? (float)session->duration : -1.0f;
    gHostInput->SetLengthAndSeekable(length, session->seekable);

    if (session->network) {
        DWORD rate = session->bitRateKbps ? session->bitRateKbps * 125 : kDefaultBufferRate;
        gHostFile->SetBufferRate(file, rate);
    }

    VideoAttach(session);
    if (session->videoStream < 0)
        DiscoverLyrics(path, session);

    return session->openedDirect || !file ? 2 : 1;
}

void WINAPI Close(void) {
    LogLine("cb: Close");

    // A decode or seek call waiting on a network read holds the decode lock; its read gives up.
    InterruptSessionReads(gCurrentSession);

    // Presentation is turned off in the same hold of the decode lock that takes the session out.
    // A decode call or a Seek on another host thread writes video state only with the session in
    // hand under this lock, so none can attach a decoder or mark a resync between the clear and
    // the take-out. The clear does not wait for the video thread: the session's video decoder,
    // which a pass may be inside, passes to that thread, and CloseMedia frees the rest, which the
    // thread never touches.
    EnterCriticalSection(&gDecodeLock);
    MediaSession* session = gCurrentSession;
    gCurrentSession = NULL;
    VideoQueueClear(session);
    LeaveCriticalSection(&gDecodeLock);

    NewLyricsGeneration();

    CloseMedia(session);
    // The count of a message that flooded the track's last moments belongs to this track.
    LogFlushRepeats(true);
}
