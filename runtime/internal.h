// The runtime's own state and steps, which programs do not call: the log's
// lock, whether the socket library was started, the start-up's steps and the
// clock's helpers. Private to the library and its tests.
#pragma once

#include "platform/win32.h"
#include "tarnik/runtime/clock.h"

// Serialises the console log; exists from the start of initRuntime until
// shutdownRuntime.
extern platform::CRITICAL_SECTION logLock;
// True while logLock exists.
bool logLockExists();
// Enters logLock when it exists: true when it was entered. shutdownRuntime
// waits for every caller that entered to leave before it deletes the lock.
bool enterLogLock();
// Leaves logLock if enterLogLock entered it.
void leaveLogLock(bool entered);

extern bool winsockStarted;

// Step of initRuntime: starts the socket library and registers shutdownRuntime.
void startWinsock();

// Step of initRuntime: reads the counter's frequency and value and then the
// system time. Without a counter, the clock reads the system time instead.
void takeClockBaseline();
// Step of tarnik::startSockets: takes the baseline as above, quietly, unless
// one is taken already (a program may start the sockets many times, and
// initRuntime too), so that the clock keeps its resolution without
// initRuntime.
void startClock();
// True when there was no counter at start-up.
bool clockUsesSystemTime();
// The value of a reading in seconds.
double secondsOf(const TimeStamp& reading);
