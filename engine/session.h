// The current media session and the decode lock that guards it.
//
// Lock order: the decode lock may be held when the video lock is taken, never the reverse.
//
// gCurrentSession is written only by Open (stores it) and Close (takes it out), each under the
// decode lock; every other callback reads it under the decode lock and keeps the lock for as long
// as it uses the session, so Close never frees a session another callback is working on. Close
// also reads it once before it waits for the lock, only to make a waiting network read give up
// (InterruptSessionReads): Open and Close never overlap, so the pointer can't change meanwhile.
#pragma once

#include <windows.h>

struct MediaSession;

extern CRITICAL_SECTION gDecodeLock;  // made once by XMPIN_GetInterface, never deleted

// -- guarded by gDecodeLock
extern MediaSession* gCurrentSession;  // NULL while no file is open

// Creates the decode lock once; later calls leave the lock that other threads may hold alone.
void EngineInitLock(void);
