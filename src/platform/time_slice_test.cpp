// Tests of the short time slices: a normal thread gets them where the kernel
// has custom slices, its policy and nice value stay, threads of other
// policies are left alone, and the threads the layer starts have them.
#include "platform/time_slice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/platform.h"

#if defined(__linux__)
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace platform_tests {
namespace {

#if defined(__linux__)

// Linux has custom slices for normal threads from 6.12 on.
bool KernelHasCustomSlices() {
    utsname name;
    int major = 0, minor = 0;
    if (uname(&name) != 0 || sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 12);
}

// The calling thread's slice as the kernel reports it, whatever its policy:
// the runtime field of its scheduling attributes, read here on its own.
uint64_t ReportedSlice() {
    struct {
        uint32_t size, policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime, deadline, period;
    } attributes{};
    if (syscall(SYS_sched_getattr, 0, &attributes, sizeof(attributes), 0) != 0) return 0;
    return attributes.runtime;
}

id_t OwnThreadId() {
    return static_cast<id_t>(syscall(SYS_gettid));
}

struct StartState {
    const char* name;
    int policy;
    int niceAbove;   // the start state's nice value, above the process's own
    bool shortened;  // whether the request applies (on a kernel with custom slices)
};

// The start states are set from the process's own nice value up, since an
// unprivileged thread may raise its nice value but not lower it; a state that
// still cannot be set (a policy the process may not leave, say) is left out,
// and the test then skips with the states it could not try.
TEST(TimeSliceTest, ANormalThreadGetsShortSlicesAndKeepsItsPolicyAndNice) {
    const bool supported = KernelHasCustomSlices();
    errno = 0;
    const int processNice = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(0, errno);
    const StartState states[] = {
        {"normal", SCHED_OTHER, 0, true},
        {"normal at a higher nice", SCHED_OTHER, 5, true},
        {"batch", SCHED_BATCH, 0, false},
        {"idle", SCHED_IDLE, 0, false},
    };
    std::string notSet;
    for (const StartState& state : states) {
        SCOPED_TRACE(state.name);
        const int nice = std::min(processNice + state.niceAbove, 19);
        int policyAfter = -1, niceAfter = -100;
        bool ready = false, asked = false;
        uint64_t slice = 1, before = 1, after = 2;
        std::thread([&] {
            const sched_param none{};
            if (sched_setscheduler(0, state.policy, &none) != 0 ||
                setpriority(PRIO_PROCESS, OwnThreadId(), nice) != 0) {
                return;
            }
            ready = true;
            before = ReportedSlice();
            asked = platform::RequestShortTimeSlices();
            after = ReportedSlice();
            policyAfter = sched_getscheduler(0);
            niceAfter = getpriority(PRIO_PROCESS, OwnThreadId());
            slice = platform::CurrentTimeSliceNs();
        }).join();
        if (!ready) {
            notSet += std::string(notSet.empty() ? "" : ", ") + state.name + " (nice " +
                      std::to_string(nice) + ")";
            continue;
        }
        EXPECT_EQ(state.policy, policyAfter);
        EXPECT_EQ(nice, niceAfter);
        const bool expectShort = supported && state.shortened;
        EXPECT_EQ(expectShort, asked);
        if (expectShort) {
            EXPECT_EQ(platform::kShortTimeSliceNs, after);
            EXPECT_EQ(platform::kShortTimeSliceNs, slice);
        }
        if (!state.shortened) {
            EXPECT_EQ(before, after);  // left alone
            EXPECT_EQ(0u, slice);      // not a normal thread: no slice of its own
        }
    }
    if (!notSet.empty()) {
        GTEST_SKIP() << "this process cannot give a thread these start states: " << notSet;
    }
}

TEST(TimeSliceTest, OnlyTheCallingThreadChanges) {
    if (!KernelHasCustomSlices()) GTEST_SKIP() << "the kernel has no custom slices";
    if (sched_getscheduler(0) != SCHED_OTHER) {
        GTEST_SKIP() << "the process does not run under the normal policy";
    }
    const uint64_t before = platform::CurrentTimeSliceNs();
    std::thread([] { EXPECT_TRUE(platform::RequestShortTimeSlices()); }).join();
    EXPECT_EQ(before, platform::CurrentTimeSliceNs());
    EXPECT_NE(platform::kShortTimeSliceNs, before);
}

#else

TEST(TimeSliceTest, NothingChangesWhereTheSystemHasNoSuchHint) {
    EXPECT_FALSE(platform::RequestShortTimeSlices());
    EXPECT_EQ(0u, platform::CurrentTimeSliceNs());
}

#endif

unsigned ReportSlice(void* slice) {
    *static_cast<uint64_t*>(slice) = platform::CurrentTimeSliceNs();
    return 0;
}

TEST(TimeSliceTest, ThreadsOfTheLayerTakeShortSlicesWhereThereAreAny) {
    bool supported = false;
    std::thread([&] { supported = platform::RequestShortTimeSlices(); }).join();
    if (!supported) GTEST_SKIP() << "the system has no short slices for this process";
    uint64_t slice = 1;
    unsigned id = 0;
    const uintptr_t thread = _beginthreadex(nullptr, 0, &ReportSlice, &slice, 0, &id);
    ASSERT_NE(0u, thread);
    HANDLE handle = reinterpret_cast<HANDLE>(thread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, INFINITE));
    CloseHandle(handle);
    EXPECT_EQ(platform::kShortTimeSliceNs, slice);
}

}  // namespace
}  // namespace platform_tests
