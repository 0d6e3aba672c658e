#include "engine/clock.h"

#include "video/video_state.h"

TickSource gTickSource = GetTickCount;

double ClockNow(void) {
    EnterCriticalSection(&gVideo.lock);
    double seconds = gVideo.clock.seconds;
    DWORD elapsed = gTickSource() - gVideo.clock.tick;  // unsigned: right across the wrap
    LeaveCriticalSection(&gVideo.lock);
    return seconds + elapsed * 0.001;
}

void ClockSet(double seconds) {
    if (!(seconds > -1e6 && seconds < 1e7))
        return;
    EnterCriticalSection(&gVideo.lock);
    gVideo.clock.seconds = seconds;
    gVideo.clock.tick = gTickSource();
    LeaveCriticalSection(&gVideo.lock);
}
