#include "platform/time_slice.h"

#if defined(__linux__)
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace platform {

#if defined(__linux__)
namespace {

// The kernel's scheduling attributes, in their first published layout (48
// bytes; later kernels accept it and leave the fields they added alone).
// For the normal policy `runtime` is the thread's time slice.
struct SchedulingAttributes {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
};
static_assert(sizeof(SchedulingAttributes) == 48, "the kernel's first layout");

constexpr uint32_t kNormalPolicy = 0;        // SCHED_OTHER
constexpr uint64_t kResetOnForkFlag = 0x01;  // the one flag a normal thread may carry

bool ReadAttributes(SchedulingAttributes& attributes) {
    memset(&attributes, 0, sizeof(attributes));
    return syscall(SYS_sched_getattr, 0, &attributes, sizeof(attributes), 0) == 0;
}

}  // namespace

bool RequestShortTimeSlices() noexcept {
    SchedulingAttributes attributes;
    if (!ReadAttributes(attributes) || attributes.policy != kNormalPolicy) return false;
    if (attributes.runtime == kShortTimeSliceNs) return true;
    // Everything as read, the slice apart. A kernel without custom slices
    // takes the call and ignores the slice; it reports none afterwards.
    attributes.size = sizeof(attributes);
    attributes.flags &= kResetOnForkFlag;
    attributes.priority = 0;
    attributes.runtime = kShortTimeSliceNs;
    attributes.deadline = 0;
    attributes.period = 0;
    if (syscall(SYS_sched_setattr, 0, &attributes, 0) != 0) return false;
    return CurrentTimeSliceNs() == kShortTimeSliceNs;
}

uint64_t CurrentTimeSliceNs() noexcept {
    SchedulingAttributes attributes;
    if (!ReadAttributes(attributes) || attributes.policy != kNormalPolicy) return 0;
    return attributes.runtime;
}

#else

bool RequestShortTimeSlices() noexcept {
    return false;
}

uint64_t CurrentTimeSliceNs() noexcept {
    return 0;
}

#endif

}  // namespace platform
