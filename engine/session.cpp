/*
 * Defines the decode lock and session pointer; initialises the lock at most once.
 */
#include "engine/session.h"

CRITICAL_SECTION gDecodeLock;
MediaSession* gCurrentSession;

static volatile LONG gDecodeLockMade;

void EngineInitLock(void) {
    if (InterlockedExchange(&gDecodeLockMade, 1) == 0)
        InitializeCriticalSection(&gDecodeLock);
}
