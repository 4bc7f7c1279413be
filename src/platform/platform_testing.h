// Test control of the platform layer: injected creation failures, a manual
// clock, and counters that let a test check that code under test closed
// every handle and that its threads have finished or are blocked in a wait.
//
// Ownership: nothing here owns anything; the state lives in the layer and is
// process wide. Any thread may call these functions at any time.
//
// The clock: while the manual clock is in use, GetSystemTimeAsFileTime
// returns its value, relative due times are measured from it, and timers
// fire only when it is advanced to (or set at) their due time; advancing it
// wakes every waiting thread, so a thread blocked on a timer sees the expiry.
// Time-outs of waits and Sleep are durations and always pass in real time
// (monotonic), so a bounded wait stays bounded even if no test advances the
// manual clock. Timers armed under one clock are compared with whichever
// clock is in use when they are looked at.
#ifndef PLATFORM_PLATFORM_TESTING_H_
#define PLATFORM_PLATFORM_TESTING_H_

#include <stdint.h>

namespace platform {
namespace testing {

// The next _beginthreadex returns 0 without starting a thread. One-shot.
void RefuseNextThreadCreation();
// The next CreateEventW returns null. One-shot.
void RefuseNextEventCreation();
// The next CreateWaitableTimerW returns null. One-shot.
void RefuseNextTimerCreation();
// The same for the nth creation of that kind from now (1: the next); the
// ones before it succeed. One-shot; a later call replaces it.
void RefuseNthThreadCreation(int nth);
void RefuseNthEventCreation(int nth);
void RefuseNthTimerCreation(int nth);
// Whether a refusal is armed that no creation has consumed yet.
bool RefusalsPending();
// Withdraws refusals that no creation has consumed yet.
void CancelRefusals();

// Switches to the manual clock, set to `start_filetime` (100-ns units since
// 1 January 1601). Calling it again sets the manual clock anew.
void UseManualClock(int64_t start_filetime);
// Moves the manual clock by `delta_100ns` (which may be negative) and wakes
// every waiting thread. No effect while the system clock is in use.
void AdvanceManualClock(int64_t delta_100ns);
// Switches back to the system clock and wakes every waiting thread.
void UseSystemClock();
// Simulates a step of the system clock by `delta_100ns` (either sign), as
// when the machine's time is set: from now on the system clock reads that
// much further (steps add up), and every waiting thread is woken, as the
// system's clock-change notification wakes it. Timers armed with absolute
// due times follow the step: a step forward past the due time fires the
// timer at once, a step back delays it. A test that steps the clock steps it
// back before it ends. Reads and timers of the manual clock are unaffected.
void StepSystemClock(int64_t delta_100ns);

// Handles that are open: created and not yet closed.
uint32_t LiveHandles();
// Threads started by _beginthreadex whose function has not returned yet,
// suspended ones included. A thread that is counted out may still be in its
// last instructions; CloseHandle on an ended thread waits for those.
uint32_t LiveThreads();
// Threads blocked in WaitForSingleObject or WaitForMultipleObjects: the wait
// found none of its objects signalled and will see every later change.
uint32_t WaitingThreads();

}  // namespace testing
}  // namespace platform

#endif  // PLATFORM_PLATFORM_TESTING_H_
