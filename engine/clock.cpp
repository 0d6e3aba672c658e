#include "engine/clock.h"

#include <stdint.h>

#include "video/video_state.h"

// Milliseconds from the performance counter, wrapping as the tick count does. GetTickCount moves
// in steps of 10 to 16 ms (on Windows, and under Wine), which would make the clock stand still
// for most of a picture at 60 per second and show pictures up to one late.
static DWORD WINAPI MillisecondTicks(void) {
    LARGE_INTEGER counter, frequency;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
        !QueryPerformanceCounter(&counter))
        return GetTickCount();
    uint64_t c = (uint64_t)counter.QuadPart, f = (uint64_t)frequency.QuadPart;
    return (DWORD)(c / f * 1000 + c % f * 1000 / f);
}

TickSource gTickSource = MillisecondTicks;

double CounterMilliseconds(const LARGE_INTEGER* from, const LARGE_INTEGER* to) {
    LARGE_INTEGER frequency;
    return QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0
               ? (to->QuadPart - from->QuadPart) * 1000.0 / frequency.QuadPart
               : 0.0;
}

// The clock's value at tick; the caller holds the video lock.
static double ClockAt(DWORD tick) {
    if (gVideo.clock.stopped)
        return gVideo.clock.seconds;
    DWORD elapsed = tick - gVideo.clock.tick;  // unsigned: right across the wrap
    return gVideo.clock.seconds + elapsed * 0.001;
}

double ClockNow(void) {
    EnterCriticalSection(&gVideo.lock);
    double seconds = ClockAt(gTickSource());
    LeaveCriticalSection(&gVideo.lock);
    return seconds;
}

void ClockSet(double seconds) {
    if (!(seconds > -1e6 && seconds < 1e7))
        return;
    EnterCriticalSection(&gVideo.lock);
    gVideo.clock.seconds = seconds;
    gVideo.clock.tick = gTickSource();
    LeaveCriticalSection(&gVideo.lock);
}

void ClockSetRunning(bool running) {
    EnterCriticalSection(&gVideo.lock);
    if (running == !gVideo.clock.stopped) {
        LeaveCriticalSection(&gVideo.lock);
        return;
    }
    DWORD tick = gTickSource();
    gVideo.clock.seconds = ClockAt(tick);
    gVideo.clock.tick = tick;
    gVideo.clock.stopped = running ? 0 : 1;
    LeaveCriticalSection(&gVideo.lock);
}
