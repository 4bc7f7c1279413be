// Tests of the short time slices: a normal thread gets them where the kernel
// has custom slices, its policy and nice value stay, threads of other
// policies are left alone, and the threads the layer starts have them.
#include "platform/time_slice.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.h"

#if defined(__linux__)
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
    int nice;
    bool shortened;  // whether the request applies (on a kernel with custom slices)
};

TEST(TimeSliceTest, ANormalThreadGetsShortSlicesAndKeepsItsPolicyAndNice) {
    const bool supported = KernelHasCustomSlices();
    const StartState states[] = {
        {"normal", SCHED_OTHER, 0, true},
        {"normal at nice 5", SCHED_OTHER, 5, true},
        {"batch", SCHED_BATCH, 0, false},
        {"idle", SCHED_IDLE, 0, false},
    };
    for (const StartState& state : states) {
        SCOPED_TRACE(state.name);
        int policyAfter = -1, niceAfter = -100;
        bool asked = false;
        uint64_t slice = 1, before = 1, after = 2;
        std::thread([&] {
            const sched_param none{};
            ASSERT_EQ(0, sched_setscheduler(0, state.policy, &none));
            ASSERT_EQ(0, setpriority(PRIO_PROCESS, OwnThreadId(), state.nice));
            before = ReportedSlice();
            asked = platform::RequestShortTimeSlices();
            after = ReportedSlice();
            policyAfter = sched_getscheduler(0);
            niceAfter = getpriority(PRIO_PROCESS, OwnThreadId());
            slice = platform::CurrentTimeSliceNs();
        }).join();
        EXPECT_EQ(state.policy, policyAfter);
        EXPECT_EQ(state.nice, niceAfter);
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
}

TEST(TimeSliceTest, OnlyTheCallingThreadChanges) {
    if (!KernelHasCustomSlices()) GTEST_SKIP() << "the kernel has no custom slices";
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
