// Short turns on the processor for the calling thread. The module's
// scheduler thread and workers wake, run for microseconds and sleep again;
// on a machine whose cores are all busy, a woken thread may otherwise wait
// for the running thread's whole time slice (milliseconds) before its turn.
// A thread that asks for short turns gets an earlier deadline from a
// deadline-based scheduler, so its wake-ups may come first, and it gives the
// processor back sooner when it runs long: its share of the processor is
// the same, in smaller pieces. The request costs no processor time.
//
// Where the system has no such hint (Linux kernels before custom slices,
// Windows) nothing changes. The thread's policy, priority and nice value
// are left as they are; a thread of another policy than the normal one
// (batch, idle, real-time) is left alone entirely.
//
// Threads: any; each call is about the calling thread only.
#ifndef PLATFORM_TIME_SLICE_H_
#define PLATFORM_TIME_SLICE_H_

#include <stdint.h>

namespace platform {

// The length of the turns asked for: the shortest Linux grants.
constexpr uint64_t kShortTimeSliceNs = 100 * 1000;

// Asks for turns of kShortTimeSliceNs for the calling thread. True when the
// system reports that slice for the thread afterwards.
bool RequestShortTimeSlices() noexcept;

// The calling thread's time slice as the system reports it, in ns; 0 where
// it reports none.
uint64_t CurrentTimeSliceNs() noexcept;

}  // namespace platform

#endif  // PLATFORM_TIME_SLICE_H_
