// Tests of the platform layer: threads, events, waitable timers, waits,
// handle checking, the clock and the test controls.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform_testing.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace platform_tests {
namespace {

using platform::testing::AdvanceManualClock;
using platform::testing::CancelRefusals;
using platform::testing::LiveHandles;
using platform::testing::LiveThreads;
using platform::testing::UseManualClock;
using platform::testing::UseSystemClock;
using platform::testing::WaitingThreads;
using SteadyClock = std::chrono::steady_clock;

// Generous bounds for things that must happen; nothing here measures speed.
constexpr DWORD kBoundMs = 30000;
// The same limit as a chrono duration, for Eventually, which polls. Direct waits on handles take
// kBoundMs.
constexpr auto kBound = std::chrono::milliseconds(kBoundMs);
// A manual clock start: some day in 2024.
constexpr int64_t kStart = 133500000000000000LL;
// File times and timer due times count units of 100 nanoseconds, so one second is 10,000,000 of
// them and one millisecond is 10,000.
constexpr int64_t kOneSecond = 10000000;

// Closing is itself a check: a handle that was already closed by hand fails the test here.
// unique_ptr skips its deleter for null, so a failed creation is not reported a second time. Tests
// that close a handle themselves keep it as a raw HANDLE for this reason.
struct HandleCloser {
    void operator()(void* handle) const { EXPECT_TRUE(CloseHandle(handle)); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Polls about once a millisecond and returns false after the bound. The predicate is tried before
// the deadline is looked at, so it runs at least once, and it may run many times, so repeated
// calls must do no harm.
template <class Predicate>
bool Eventually(Predicate predicate) {
    // The deadline is on the steady clock, so a test may step the system clock or switch to the
    // manual one without stretching or cutting short this bound.
    const auto deadline = SteadyClock::now() + kBound;
    while (!predicate()) {
        if (SteadyClock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Joins the two 32-bit halves of the file time. The high half is widened before the shift, since
// shifting a 32-bit value by 32 is undefined. With high 1 and low 5 the result is 4294967301.
int64_t Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime);
}

// Arms a one-shot timer: the period is 0 and there is no completion routine. A due time of zero or
// more is absolute system time; a negative one is relative to now, so -50000 means 5 ms from the
// moment of arming.
BOOL Arm(HANDLE timer, int64_t due) {
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = due;
    return SetWaitableTimer(timer, &dueTime, 0, nullptr, nullptr, FALSE);
}

HANDLE NewEvent(BOOL manualReset, BOOL initialState = FALSE) {
    return CreateEventW(nullptr, manualReset, initialState, nullptr);
}

// The timer starts unarmed and unsignalled, so a wait on it can end only by time-out until Arm is
// called. The default is auto-reset: the wait that takes an expiry clears it.
HANDLE NewTimer(BOOL manualReset = FALSE) {
    return CreateWaitableTimerW(nullptr, manualReset, nullptr);
}

// _beginthreadex reports failure as 0, which the cast turns into a null HANDLE, so callers test
// for null as they do with events and timers. The argument is passed on as a bare pointer: what it
// points to must outlive the thread.
HANDLE StartThread(ThreadStartRoutine routine, void* argument, unsigned flags = 0,
                   unsigned* id = nullptr, unsigned stackSize = 0) {
    return reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, stackSize, routine, argument, flags, id));
}

// A thread function that waits for an optional gate, then counts its run.
struct Counter {
    HANDLE gate = nullptr;
    // Atomic because tests read it while the thread may still be running.
    std::atomic<int> runs{0};
};
// Some tests pass a null argument. That works only because they create the thread suspended and
// never resume it; a run would dereference the null pointer in the first test of the gate.
unsigned CountRun(void* raw) {
    auto* counter = static_cast<Counter*>(raw);
    if (counter->gate != nullptr) WaitForSingleObject(counter->gate, INFINITE);
    ++counter->runs;
    return 0;
}

// A thread function that performs one wait and keeps its result.
constexpr DWORD kPending = 0xDEADBEEFu;
struct Waiter {
    std::vector<HANDLE> handles;
    DWORD timeout = INFINITE;
    // Starts at a value that is not among the results the tests expect, so Done can tell a wait
    // still in progress from one that ended, even when it ended with WAIT_FAILED or WAIT_TIMEOUT.
    std::atomic<DWORD> result{kPending};
    bool Done() const { return result.load() != kPending; }
};
// The handles and the time-out are read without a lock, so they must be set before the thread
// starts. The result is stored once the wait is over, which makes Done safe to poll from the
// test's thread.
unsigned RunWaiter(void* raw) {
    auto* waiter = static_cast<Waiter*>(raw);
    waiter->result = WaitForMultipleObjects(static_cast<DWORD>(waiter->handles.size()),
                                            waiter->handles.data(), FALSE, waiter->timeout);
    return 0;
}

// Each test must leave the process as it found it: no live thread and the same number of open
// handles. The locals of a test body are destroyed before TearDown runs, so handles held in a
// Handle are closed by the time of the count.
class PlatformTest : public ::testing::Test {
  protected:
    // A baseline rather than zero, so that handles already open before the test do not count
    // against it.
    void SetUp() override { handlesBefore_ = LiveHandles(); }
    void TearDown() override {
        // The clock mode and pending refusals are global state. They are put back before the
        // checks, so a test that failed halfway does not pass a manual clock or a refused creation
        // on to the next one.
        UseSystemClock();
        CancelRefusals();
        // A thread whose handle was closed can still be finishing, so this polls instead of
        // looking once. Later tests compare LiveThreads with exact numbers and need it to start
        // from zero.
        EXPECT_TRUE(Eventually([] { return LiveThreads() == 0; }));
        EXPECT_EQ(LiveHandles(), handlesBefore_);
    }

    uint32_t handlesBefore_ = 0;
};

// --- Threads ---------------------------------------------------------------

TEST_F(PlatformTest, SuspendedThreadRunsOnlyAfterResume) {
    Counter counter;
    unsigned id = 0;
    Handle thread(StartThread(&CountRun, &counter, CREATE_SUSPENDED, &id));
    ASSERT_TRUE(thread);
    EXPECT_NE(id, 0u);
    // A suspended thread counts as live although its function has not begun.
    EXPECT_EQ(LiveThreads(), 1u);

    // The 50 ms give a thread that started by mistake the time to run and signal its handle.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 50), WAIT_TIMEOUT);
    EXPECT_EQ(counter.runs.load(), 0);

    // ResumeThread returns the suspend count from before the call: 1 for a thread that was still
    // suspended. The last check of this test gets 0, because there is nothing left to resume.
    EXPECT_EQ(ResumeThread(thread.get()), 1u);
    EXPECT_EQ(WaitForSingleObject(thread.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(counter.runs.load(), 1);
    // An ended thread stays signalled and is not suspended.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(ResumeThread(thread.get()), 0u);
}

TEST_F(PlatformTest, RunningThreadIsNotSuspendedAndItsHandleSignalsAtItsEnd) {
    // Manual-reset, so that the one SetEvent below lets both threads through. An auto-reset gate
    // would release one and leave the other waiting.
    Handle gate(NewEvent(TRUE));
    Counter first;
    first.gate = gate.get();
    Counter second;
    second.gate = gate.get();
    unsigned firstId = 0;
    unsigned secondId = 0;
    Handle a(StartThread(&CountRun, &first, 0, &firstId));
    // The second thread asks for a stack of 256 KiB, so a size other than the default of 0 is
    // covered too.
    Handle b(StartThread(&CountRun, &second, 0, &secondId, 256 * 1024));
    ASSERT_TRUE(a && b);
    EXPECT_NE(firstId, secondId);

    // Resuming a thread that is not suspended reports 0 and is no error. The thread stays at the
    // gate, as the next wait shows by timing out.
    EXPECT_EQ(ResumeThread(a.get()), 0u);
    EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_TIMEOUT);  // held at the gate

    ASSERT_TRUE(SetEvent(gate.get()));
    HANDLE both[2] = {a.get(), b.get()};
    EXPECT_EQ(WaitForSingleObject(a.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b.get(), kBoundMs), WAIT_OBJECT_0);
    // A thread handle is not reset by a wait.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(first.runs.load() + second.runs.load(), 2);
}

TEST_F(PlatformTest, ClosingARunningThreadsHandleLetsItFinish) {
    Handle gate(NewEvent(TRUE));
    Counter counter;
    counter.gate = gate.get();
    HANDLE thread = StartThread(&CountRun, &counter);
    ASSERT_NE(thread, nullptr);
    // Counted after the thread was created, so the number includes both the gate and the thread.
    // Closing the thread's handle must take off exactly one.
    const uint32_t open = LiveHandles();

    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_EQ(LiveHandles(), open - 1);
    EXPECT_EQ(LiveThreads(), 1u);

    ASSERT_TRUE(SetEvent(gate.get()));
    // With the handle closed there is nothing to wait on, so the test watches the live count. It
    // has to do so before returning, because the thread still uses the local counter.
    EXPECT_TRUE(Eventually([] { return LiveThreads() == 0; }));
    EXPECT_EQ(counter.runs.load(), 1);
}

// Nobody can resume this thread once its handle is gone, so closing the handle has to end it.
// Otherwise it would stay live and TearDown would report it.
TEST_F(PlatformTest, ClosingANeverResumedThreadEndsItWithoutRunning) {
    Counter counter;
    HANDLE thread = StartThread(&CountRun, &counter, CREATE_SUSPENDED);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(LiveThreads(), 1u);

    EXPECT_TRUE(CloseHandle(thread));
    // CloseHandle has waited for the abandoned thread to end.
    EXPECT_EQ(LiveThreads(), 0u);
    EXPECT_EQ(counter.runs.load(), 0);
}

// The two waiting threads are the worker at its gate and the waiter on the worker. Both must be
// blocked before the handle is closed: a wait begun afterwards would be given a closed handle and
// fail instead of seeing the thread end.
TEST_F(PlatformTest, AWaiterOnAClosedThreadHandleStillSeesTheThreadEnd) {
    Handle gate(NewEvent(TRUE));
    Counter counter;
    counter.gate = gate.get();
    HANDLE worker = StartThread(&CountRun, &counter);
    ASSERT_NE(worker, nullptr);
    Waiter waiter;
    waiter.handles = {worker};
    Handle waiterThread(StartThread(&RunWaiter, &waiter));
    ASSERT_TRUE(waiterThread);
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 2; }));

    EXPECT_TRUE(CloseHandle(worker));
    ASSERT_TRUE(SetEvent(gate.get()));
    EXPECT_EQ(WaitForSingleObject(waiterThread.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(waiter.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(counter.runs.load(), 1);
}

// --- Events ----------------------------------------------------------------

TEST_F(PlatformTest, EventsKeepTheirInitialStateAndResetMode) {
    struct Case {
        BOOL manualReset;
        BOOL initialState;
    };
    const Case cases[] = {{TRUE, TRUE}, {FALSE, TRUE}, {TRUE, FALSE}, {FALSE, FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "manual " << c.manualReset << " initial " << c.initialState);
        Handle event(NewEvent(c.manualReset, c.initialState));
        ASSERT_TRUE(event);
        // What a second wait finds after a first one succeeded: a manual-reset event is still
        // signalled, while an auto-reset event was cleared by the first wait.
        const DWORD secondLook = c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        EXPECT_EQ(WaitForSingleObject(event.get(), 0),
                  c.initialState ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        // For the auto-reset event created signalled, the first wait gives WAIT_OBJECT_0 and this
        // one WAIT_TIMEOUT. An event created unsignalled times out both times, whatever its mode.
        EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.initialState ? secondLook : WAIT_TIMEOUT);

        EXPECT_TRUE(SetEvent(event.get()));
        EXPECT_TRUE(SetEvent(event.get()));  // signals do not add up
        EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event.get(), 0), secondLook);

        // A manual-reset event is still set here and an auto-reset one is clear. Setting it again
        // puts both in the same state, so the reset that follows has a signal to remove in each
        // case.
        EXPECT_TRUE(SetEvent(event.get()));
        EXPECT_TRUE(ResetEvent(event.get()));
        EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    }
}

TEST_F(PlatformTest, AutoResetEventReleasesOneWaiterPerSet) {
    Handle event(NewEvent(FALSE));
    Waiter a;
    Waiter b;
    a.handles = b.handles = {event.get()};
    Handle ta(StartThread(&RunWaiter, &a));
    Handle tb(StartThread(&RunWaiter, &b));
    ASSERT_TRUE(ta && tb);
    // Both threads must be blocked before the first set; otherwise the later count of one waiting
    // thread could be met by a thread that had not begun its wait.
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 2; }));
    auto released = [&] { return int{a.Done()} + int{b.Done()}; };

    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_TRUE(Eventually([&] { return released() == 1; }));
    // The released wait reset the event; the other waiter waits on.
    EXPECT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
    EXPECT_EQ(released(), 1);

    // The second set comes only after the first signal was taken. Signals do not add up, so two
    // sets in a row could release a single waiter and leave the other blocked for good.
    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(ta.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(tb.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(a.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(b.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST_F(PlatformTest, ManualResetEventReleasesEveryWaiter) {
    Handle event(NewEvent(TRUE));
    Waiter a;
    Waiter b;
    a.handles = b.handles = {event.get()};
    Handle ta(StartThread(&RunWaiter, &a));
    Handle tb(StartThread(&RunWaiter, &b));
    ASSERT_TRUE(ta && tb);
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 2; }));

    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(ta.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(tb.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(a.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(b.result.load(), WAIT_OBJECT_0);
    // Releasing two waiters has not cleared the event, which stays signalled until it is reset.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

// Two threads hand a token back and forth through two auto-reset events; a
// lost wake-up or a signal that is consumed twice stalls or miscounts it.
struct PingPong {
    HANDLE ping = nullptr;
    HANDLE pong = nullptr;
    int rounds = 0;
    std::atomic<int> answered{0};
};
// The answer is counted before pong is set, so the other side finds the new count as soon as its
// wait returns. The wait is bounded, so a lost signal ends this thread instead of leaving it
// blocked.
unsigned Answer(void* raw) {
    auto* game = static_cast<PingPong*>(raw);
    for (int i = 0; i < game->rounds; ++i) {
        if (WaitForSingleObject(game->ping, kBoundMs) != WAIT_OBJECT_0) return 1;
        ++game->answered;
        SetEvent(game->pong);
    }
    return 0;
}

TEST_F(PlatformTest, AutoResetEventsHandATokenBackAndForth) {
    Handle ping(NewEvent(FALSE));
    Handle pong(NewEvent(FALSE));
    PingPong game;
    game.ping = ping.get();
    game.pong = pong.get();
    game.rounds = 2000;
    Handle thread(StartThread(&Answer, &game));
    ASSERT_TRUE(thread);
    for (int i = 0; i < game.rounds; ++i) {
        ASSERT_TRUE(SetEvent(ping.get()));
        ASSERT_EQ(WaitForSingleObject(pong.get(), kBoundMs), WAIT_OBJECT_0) << "round " << i;
        // Round 0 must leave the count at 1, round 1 at 2 and so on. A ping that was consumed
        // twice would put the count ahead of the round.
        ASSERT_EQ(game.answered.load(), i + 1);
    }
    EXPECT_EQ(WaitForSingleObject(thread.get(), kBoundMs), WAIT_OBJECT_0);
}

// --- Timers ----------------------------------------------------------------

TEST_F(PlatformTest, TimerDueInThePastSignalsAtOnce) {
    for (BOOL manualReset : {FALSE, TRUE}) {
        Handle timer(NewTimer(manualReset));
        ASSERT_TRUE(timer);
        EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_TIMEOUT);  // created unarmed
        // Zero and one are absolute times at the very start of the file time scale, not delays.
        // The last value is the current time, which has been reached by the time of arming and so
        // counts as due. The same timer serves all four, so arming must also work after an earlier
        // expiry.
        for (int64_t due : {int64_t{0}, int64_t{1}, Now() - 10 * kOneSecond, Now()}) {
            SCOPED_TRACE(::testing::Message() << "manual " << manualReset << " due " << due);
            ASSERT_TRUE(Arm(timer.get(), due));
            EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_OBJECT_0);
            EXPECT_EQ(WaitForSingleObject(timer.get(), 0),
                      manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        }
    }
}

TEST_F(PlatformTest, TimerNeverSignalsBeforeItsDueTime) {
    Handle timer(NewTimer());
    ASSERT_TRUE(timer);
    // In units of 100 ns these are 0.1 microseconds, 1 ms, 5 ms and 20 ms. The shortest would show
    // a delay that was rounded down to nothing.
    for (int64_t delay : {int64_t{1}, int64_t{10000}, int64_t{50000}, int64_t{200000}}) {
        SCOPED_TRACE(::testing::Message() << "delay " << delay);
        // Relative: measured from the moment of arming, which is after `before`.
        const int64_t before = Now();
        ASSERT_TRUE(Arm(timer.get(), -delay));
        ASSERT_EQ(WaitForSingleObject(timer.get(), kBoundMs), WAIT_OBJECT_0);
        EXPECT_GE(Now(), before + delay);

        // The same delay again as an absolute time. The clock is read after the wait, so the check
        // has no upper bound: a late wake-up is allowed, an early one is not.
        const int64_t due = Now() + delay;
        ASSERT_TRUE(Arm(timer.get(), due));
        ASSERT_EQ(WaitForSingleObject(timer.get(), kBoundMs), WAIT_OBJECT_0);
        EXPECT_GE(Now(), due);
    }
}

// A simulated step of the system clock, undone when the scope ends.
class ClockStep {
  public:
    explicit ClockStep(int64_t delta) : delta_(delta) { platform::testing::StepSystemClock(delta); }
    // The step is undone by a second step of the negated size, so nested steps add up and unwind
    // in reverse order. With 90 minutes and then 60 in force the clock is 150 minutes ahead, and
    // 90 again once the inner one ends.
    ~ClockStep() { platform::testing::StepSystemClock(-delta_); }
    // A copy would undo the same step a second time.
    ClockStep(const ClockStep&) = delete;
    ClockStep& operator=(const ClockStep&) = delete;

  private:
    int64_t delta_;
};

TEST_F(PlatformTest, TimerOnTheSystemClockFollowsAStepForward) {
    // Due in an hour: only the step can make it fire within the bound.
    Handle timer(NewTimer());
    ASSERT_TRUE(timer);
    const int64_t due = Now() + 3600 * kOneSecond;
    ASSERT_TRUE(Arm(timer.get(), due));
    Waiter waiter;
    waiter.handles = {timer.get()};
    waiter.timeout = kBoundMs;
    Handle thread(StartThread(RunWaiter, &waiter));
    ASSERT_TRUE(thread);
    // The waiter has to be asleep before the clock moves. If it began its wait after the step, it
    // would find the timer already due and the test would say nothing about waking a sleeper.
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
    EXPECT_FALSE(waiter.Done());

    // Two hours forward against a due time one hour ahead puts the clock about an hour past it.
    ClockStep step(2 * 3600 * kOneSecond);
    EXPECT_GE(Now(), due);
    ASSERT_EQ(WaitForSingleObject(thread.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(waiter.result.load(), WAIT_OBJECT_0);
}

TEST_F(PlatformTest, TimerOnTheSystemClockWaitsOutAStepBack) {
    Handle timer(NewTimer());
    ASSERT_TRUE(timer);
    const int64_t due = Now() + kOneSecond / 10;
    ASSERT_TRUE(Arm(timer.get(), due));
    {
        // An hour back: the due time is an hour away again, so the timer
        // does not fire after 100 ms of real time.
        ClockStep step(-3600 * kOneSecond);
        // The clock now stands about 3600 seconds before the due time. Checking against 3000
        // leaves a margin of ten minutes for a slow run.
        EXPECT_LT(Now(), due - 3000 * kOneSecond);
        // 400 ms is well over the 100 ms that were left when the timer was armed, so a timer that
        // counted real time would fire here. It also means that the due time has passed once the
        // step is undone.
        EXPECT_EQ(WaitForSingleObject(timer.get(), 400), WAIT_TIMEOUT);
    }
    // Stepped forward again: the due time has passed.
    EXPECT_EQ(WaitForSingleObject(timer.get(), kBoundMs), WAIT_OBJECT_0);
}

TEST_F(PlatformTest, RearmingReplacesTheDeadlineAndClearsAPendingSignal) {
    // The manual clock moves only when told to, so the checks below can be exact to a single unit.
    UseManualClock(kStart);
    for (BOOL manualReset : {FALSE, TRUE}) {
        SCOPED_TRACE(::testing::Message() << "manual " << manualReset);
        Handle timer(NewTimer(manualReset));
        ASSERT_TRUE(timer);
        // Read anew in each pass, because the first pass leaves the clock 2100 units further on:
        // 499, 1, 1000, 500 and 100.
        const int64_t t0 = Now();
        // Asks without blocking whether the timer is signalled. Asking takes the signal of an
        // auto-reset timer; a manual-reset timer keeps its signal, and the next arming clears it.
        auto fired = [&] {
            if (WaitForSingleObject(timer.get(), 0) != WAIT_OBJECT_0) return false;
            // The wait that it satisfied resets an auto-reset timer only.
            EXPECT_EQ(WaitForSingleObject(timer.get(), 0),
                      manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
            return true;
        };

        // An earlier deadline replaces a later one.
        ASSERT_TRUE(Arm(timer.get(), t0 + 1000));
        ASSERT_TRUE(Arm(timer.get(), t0 + 500));
        // One unit short of the new deadline at 500. The next unit reaches it, so a timer fires at
        // its due time and not one unit after.
        AdvanceManualClock(499);
        EXPECT_FALSE(fired());
        AdvanceManualClock(1);
        EXPECT_TRUE(fired());

        // A later deadline replaces an earlier one.
        ASSERT_TRUE(Arm(timer.get(), t0 + 1000));
        ASSERT_TRUE(Arm(timer.get(), t0 + 2000));
        // The clock goes from 500 to 1500, between the replaced deadline at 1000 and the new one
        // at 2000. The next 500 units reach the new one.
        AdvanceManualClock(1000);  // past the replaced deadline
        EXPECT_FALSE(fired());
        AdvanceManualClock(500);
        EXPECT_TRUE(fired());

        // Re-arming clears a signal that no wait has taken yet.
        ASSERT_TRUE(Arm(timer.get(), 0));
        // The first arming signalled the timer at once. This relative one must remove that signal,
        // or the wait just below would succeed 100 units too early.
        ASSERT_TRUE(Arm(timer.get(), -100));
        EXPECT_FALSE(fired());
        AdvanceManualClock(100);
        EXPECT_TRUE(fired());
    }
}

TEST_F(PlatformTest, LowestSignalledIndexWinsAndOnlyThatObjectIsReset) {
    Handle stop(NewEvent(TRUE));
    Handle timer(NewTimer());
    Handle autoEvent(NewEvent(FALSE));
    ASSERT_TRUE(stop && timer && autoEvent);

    // A stop and a timer expiry together: the stop wins, every time, and the
    // timer stays signalled for the next wait.
    ASSERT_TRUE(Arm(timer.get(), 0));
    ASSERT_TRUE(SetEvent(stop.get()));
    HANDLE stopAndTimer[2] = {stop.get(), timer.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, stopAndTimer, FALSE, INFINITE), WAIT_OBJECT_0);
    // The manual-reset stop is still signalled, so it wins again. Neither wait may touch the
    // timer, and the two single waits that follow find its signal once and then no more.
    EXPECT_EQ(WaitForMultipleObjects(2, stopAndTimer, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_TIMEOUT);

    // Two auto-reset objects signalled together are taken one wait each.
    for (bool eventFirst : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "event first " << eventFirst);
        ASSERT_TRUE(Arm(timer.get(), 0));
        ASSERT_TRUE(SetEvent(autoEvent.get()));
        HANDLE pair[2] = {autoEvent.get(), timer.get()};
        // Swapping the objects shows that the choice follows the position in the array and not the
        // kind of object.
        if (!eventFirst) std::swap(pair[0], pair[1]);
        // The first wait takes index 0 and resets it, the second then finds index 1, and the third
        // finds nothing left.
        EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_OBJECT_0 + 1);
        EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_TIMEOUT);
    }
}

TEST_F(PlatformTest, BlockedWaitReturnsTheIndexThatBecomesSignalled) {
    Handle e0(NewEvent(FALSE));
    Handle e1(NewEvent(FALSE));
    Handle e2(NewEvent(FALSE));
    Waiter waiter;
    waiter.handles = {e0.get(), e1.get(), e2.get()};
    Handle thread(StartThread(&RunWaiter, &waiter));
    ASSERT_TRUE(thread);
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));

    ASSERT_TRUE(SetEvent(e2.get()));
    EXPECT_EQ(WaitForSingleObject(thread.get(), kBoundMs), WAIT_OBJECT_0);
    // The event set was the last of the three, so the result is its index, 2. The following wait
    // shows that the blocked wait also reset it.
    EXPECT_EQ(waiter.result.load(), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForSingleObject(e2.get(), 0), WAIT_TIMEOUT);
}

// The scheduler's pattern: one thread sleeps on {stop, timer} without a
// time-out, handles every expiry, and ends on the stop.
struct SleepLoop {
    HANDLE handles[2] = {nullptr, nullptr};
    std::atomic<int> expiries{0};
    std::atomic<DWORD> last{kPending};
};
unsigned RunSleepLoop(void* raw) {
    auto* loop = static_cast<SleepLoop*>(raw);
    for (;;) {
        DWORD result = WaitForMultipleObjects(2, loop->handles, FALSE, INFINITE);
        // Index 1 is the timer. Any other result ends the loop, a failed wait included, which
        // would otherwise be repeated without end. The result is kept, so the test can tell a stop
        // from a failure.
        if (result != WAIT_OBJECT_0 + 1) {
            loop->last = result;
            return 0;
        }
        ++loop->expiries;
    }
}

TEST_F(PlatformTest, SleepingThreadSeesEveryExpiryThenTheStop) {
    Handle stop(NewEvent(TRUE));
    Handle timer(NewTimer());
    SleepLoop loop;
    loop.handles[0] = stop.get();
    loop.handles[1] = timer.get();
    Handle thread(StartThread(&RunSleepLoop, &loop));
    ASSERT_TRUE(thread);

    ASSERT_TRUE(Arm(timer.get(), -50000));  // relative, 5 ms
    // Each expiry must be counted before the timer is armed again, since arming clears a signal
    // that no wait has taken and the expiry would be lost.
    EXPECT_TRUE(Eventually([&] { return loop.expiries == 1; }));
    ASSERT_TRUE(Arm(timer.get(), Now() + 20000));  // absolute, 2 ms ahead
    EXPECT_TRUE(Eventually([&] { return loop.expiries == 2; }));
    ASSERT_TRUE(Arm(timer.get(), 0));  // long past
    EXPECT_TRUE(Eventually([&] { return loop.expiries == 3; }));
    // Armed far ahead: the stop ends the sleep.
    ASSERT_TRUE(Arm(timer.get(), Now() + 3600 * kOneSecond));
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
    ASSERT_TRUE(SetEvent(stop.get()));
    EXPECT_EQ(WaitForSingleObject(thread.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(loop.last.load(), WAIT_OBJECT_0);
    EXPECT_EQ(loop.expiries.load(), 3);
}

// --- Timers that sleeping waiters wait on ------------------------------------
//
// A waiter on the system clock sleeps until the earliest of its timers is
// due, while other threads arm them anew and the clock steps.

using SleepingWaiterTest = PlatformTest;

// A thread that waits on `handles` (the stop event first) until the stop,
// and keeps each result with the system time at which the wait returned.
struct WaitLoop {
    // Not guarded by the mutex: the list must be complete before the thread starts and stay
    // unchanged while it runs. The stop has to be at index 0, because the loop ends on that
    // result.
    std::vector<HANDLE> handles;
    std::mutex mutex;
    std::vector<std::pair<DWORD, int64_t>> returns;  // guarded by mutex

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return returns.size();
    }
    // Returns a copy, since the loop may append and move the elements as soon as the lock is
    // released. An index past the end makes at() throw.
    std::pair<DWORD, int64_t> Return(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return returns.at(i);
    }
};
unsigned RunWaitLoop(void* raw) {
    auto* loop = static_cast<WaitLoop*>(raw);
    for (;;) {
        const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(loop->handles.size()),
                                                    loop->handles.data(), FALSE, INFINITE);
        // Taken before the lock, so time spent waiting for the mutex is not added. It may be later
        // than the wake-up but not earlier, and so the tests compare it only as at or after the
        // due time.
        const int64_t at = Now();
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            loop->returns.emplace_back(result, at);
        }
        // The result has been recorded before the loop ends, so the last entry tells whether the
        // stop or a failed wait ended it.
        if (result == WAIT_OBJECT_0 || result == WAIT_FAILED) return 0;
    }
}

// Stops the loop and checks that it saw nothing after its `expected`
// returns but the stop.
void StopLoop(WaitLoop& loop, HANDLE stop, HANDLE thread, size_t expected) {
    ASSERT_TRUE(SetEvent(stop));
    ASSERT_EQ(WaitForSingleObject(thread, kBoundMs), WAIT_OBJECT_0);
    // The thread has ended, so the count is final. After 2 expected returns there must be 3
    // entries, the stop being the one at index 2. A further expiry would make it 4.
    ASSERT_EQ(loop.Count(), expected + 1);
    EXPECT_EQ(loop.Return(expected).first, WAIT_OBJECT_0);
}

constexpr int64_t kOneHour = 3600 * kOneSecond;
constexpr int64_t kMillisecond = 10000;

TEST_F(SleepingWaiterTest, ArmingAnewFromAnotherThreadMovesTheWakeUp) {
    Handle stop(NewEvent(TRUE));
    Handle timer(NewTimer());
    ASSERT_TRUE(stop && timer);
    WaitLoop loop;
    loop.handles = {stop.get(), timer.get()};
    Handle thread(StartThread(&RunWaitLoop, &loop));
    ASSERT_TRUE(thread);
    // Asleep on a timer that is not armed at all.
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));

    // Later, then much earlier: the wait returns once, at the new time.
    ASSERT_TRUE(Arm(timer.get(), Now() + kOneHour));
    ASSERT_TRUE(Arm(timer.get(), Now() + 2 * kOneHour));
    // The sleeping wait was last told of a deadline two hours away. It must notice this much
    // earlier one, or the count below would not reach 1 within the bound.
    int64_t due = Now() + 20 * kMillisecond;
    ASSERT_TRUE(Arm(timer.get(), due));
    ASSERT_TRUE(Eventually([&] { return loop.Count() == 1; }));
    EXPECT_EQ(loop.Return(0).first, WAIT_OBJECT_0 + 1);
    EXPECT_GE(loop.Return(0).second, due);

    // Earlier, then later: not at the replaced deadline, which a step of
    // the clock takes past, but at the new one, which a second step passes.
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
    ASSERT_TRUE(Arm(timer.get(), Now() + kOneHour));
    due = Now() + 2 * kOneHour;
    ASSERT_TRUE(Arm(timer.get(), due));
    {
        // A step of an hour and a half goes past the replaced deadline at one hour and stops short
        // of the new one at two hours.
        ClockStep pastTheReplaced(kOneHour + kOneHour / 2);
        // Time for a wrong wake-up to show itself; the count must still be 1 afterwards.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(loop.Count(), 1u);
        // The two steps together make two and a half hours, past the deadline at two.
        ClockStep pastTheNew(kOneHour);
        // Waited for while the steps are in force, because the loop reads the clock as its wait
        // returns. Once they are undone, that reading would fall before the due time.
        ASSERT_TRUE(Eventually([&] { return loop.Count() == 2; }));
    }
    EXPECT_EQ(loop.Return(1).first, WAIT_OBJECT_0 + 1);
    EXPECT_GE(loop.Return(1).second, due);

    // Far ahead: only the stop ends the next sleep, and no expiry came twice.
    ASSERT_TRUE(Arm(timer.get(), Now() + kOneHour));
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
    StopLoop(loop, stop.get(), thread.get(), 2);
}

TEST_F(SleepingWaiterTest, AClockStepMovesASleepingWaitersWakeUp) {
    Handle stop(NewEvent(TRUE));
    Handle timer(NewTimer());
    ASSERT_TRUE(stop && timer);
    int64_t due = Now() + kOneHour;
    ASSERT_TRUE(Arm(timer.get(), due));
    WaitLoop loop;
    loop.handles = {stop.get(), timer.get()};
    Handle thread(StartThread(&RunWaitLoop, &loop));
    ASSERT_TRUE(thread);
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
    {
        // Forward, short of the deadline: it comes 50 ms later.
        ClockStep step(kOneHour - 50 * kMillisecond);
        // The step leaves 50 ms of the hour. The sleeper has to work out its remaining time anew,
        // or it would sleep on for the rest of the real hour.
        ASSERT_TRUE(Eventually([&] { return loop.Count() == 1; }));
        EXPECT_EQ(loop.Return(0).first, WAIT_OBJECT_0 + 1);
        EXPECT_GE(loop.Return(0).second, due);
    }
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
    // Armed after the forward step was undone, so the time is on the unstepped clock, and short
    // enough to pass during the 400 ms that the next step holds it back.
    due = Now() + 100 * kMillisecond;
    ASSERT_TRUE(Arm(timer.get(), due));
    {
        // Back an hour: the deadline is an hour away again.
        ClockStep step(-kOneHour);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(loop.Count(), 1u);
    }
    // Forward again: the deadline has passed.
    ASSERT_TRUE(Eventually([&] { return loop.Count() == 2; }));
    EXPECT_GE(loop.Return(1).second, due);
    StopLoop(loop, stop.get(), thread.get(), 2);
}

TEST_F(SleepingWaiterTest, OneWaitOnManyTimersWakesForEachAsItComesDue) {
    // Together with the stop event these timers fill one wait to its limit.
    constexpr size_t kTimers = MAXIMUM_WAIT_OBJECTS - 1;
    Handle stop(NewEvent(TRUE));
    ASSERT_TRUE(stop);
    std::vector<Handle> timers;
    WaitLoop loop;
    loop.handles = {stop.get()};
    for (size_t i = 0; i < kTimers; ++i) {
        timers.emplace_back(NewTimer());
        ASSERT_TRUE(timers.back());
        ASSERT_TRUE(Arm(timers.back().get(), Now() + kOneHour));
        loop.handles.push_back(timers.back().get());
    }
    Handle thread(StartThread(&RunWaitLoop, &loop));
    ASSERT_TRUE(thread);
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));

    // Three timers brought forward while the wait sleeps, one re-armed
    // later; whichever order the wait sees them in, each returns once, at
    // or after its own time.
    std::map<DWORD, int64_t> dues;
    // The latest of the three is armed first and the earliest second, so the sleeper must move its
    // wake-up forward and must not let the 30 ms timer push it back. Timer 10, for example, is due
    // 10 ms after it is armed.
    for (size_t i : {50u, 10u, 30u}) {
        const int64_t due = Now() + static_cast<int64_t>(i) * kMillisecond;
        ASSERT_TRUE(Arm(timers[i].get(), due));
        // The stop takes index 0, so timer i is reported at index i + 1: timer 10 comes back as
        // WAIT_OBJECT_0 + 11.
        dues[WAIT_OBJECT_0 + 1 + static_cast<DWORD>(i)] = due;
    }
    ASSERT_TRUE(Arm(timers[20].get(), Now() + 2 * kOneHour));
    ASSERT_TRUE(Eventually([&] { return loop.Count() == dues.size(); }));
    for (size_t i = 0; i < dues.size(); ++i) {
        const auto result = loop.Return(i);
        // Each result is erased once it is matched, so a timer that came back twice, or one that
        // was not brought forward, is not found here.
        ASSERT_EQ(dues.count(result.first), 1u) << "return " << result.first;
        EXPECT_GE(result.second, dues[result.first]);
        dues.erase(result.first);
    }
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
    // The number is written out because the map is empty by now. A fourth return, such as one from
    // the timer moved to two hours, would fail the count.
    StopLoop(loop, stop.get(), thread.get(), 3);
}

TEST_F(SleepingWaiterTest, EveryWaiterOnATimerSeesItsExpiry) {
    constexpr int kWaiters = 4;
    for (BOOL manualReset : {TRUE, FALSE}) {
        SCOPED_TRACE(::testing::Message() << "manual " << manualReset);
        Handle timer(NewTimer(manualReset));
        ASSERT_TRUE(timer);
        // Held by pointer: a Waiter contains an atomic and cannot be moved, and its thread keeps
        // its address while the vector grows.
        std::vector<std::unique_ptr<Waiter>> waiters;
        std::vector<Handle> threads;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.push_back(std::make_unique<Waiter>());
            waiters.back()->handles = {timer.get()};
            waiters.back()->timeout = kBoundMs;
            threads.emplace_back(StartThread(&RunWaiter, waiters.back().get()));
            ASSERT_TRUE(threads.back());
        }
        ASSERT_TRUE(Eventually([] { return WaitingThreads() == kWaiters; }));
        auto done = [&] {
            int count = 0;
            for (const auto& waiter : waiters) count += waiter->Done() ? 1 : 0;
            return count;
        };
        // A manual-reset timer releases them all at once; an auto-reset one
        // releases one per arming.
        for (int armed = 1; done() < kWaiters; ++armed) {
            // Four armings are enough even when each releases a single waiter, so a fifth means
            // that an expiry reached nobody.
            ASSERT_LE(armed, kWaiters);
            ASSERT_TRUE(Arm(timer.get(), Now() + 10 * kMillisecond));
            // For the manual-reset timer all 4 are done after the first arming. For the auto-reset
            // one the total goes 1, 2, 3, 4, and reaching it before the next arming keeps an
            // untaken signal from being cleared.
            const int expected = manualReset ? kWaiters : armed;
            ASSERT_TRUE(Eventually([&] { return done() == expected; }));
        }
        for (size_t i = 0; i < threads.size(); ++i) {
            ASSERT_EQ(WaitForSingleObject(threads[i].get(), kBoundMs), WAIT_OBJECT_0);
            EXPECT_EQ(waiters[i]->result.load(), WAIT_OBJECT_0);
        }
    }
}

TEST_F(SleepingWaiterTest, ATimerClosedWhileItIsWaitedOnStillWakesItsWaiter) {
    Handle stop(NewEvent(TRUE));
    HANDLE timer = NewTimer();
    ASSERT_TRUE(stop && timer);
    WaitLoop loop;
    loop.handles = {stop.get(), timer};
    Handle thread(StartThread(&RunWaitLoop, &loop));
    ASSERT_TRUE(thread);
    // The thread must be inside its wait before the handle is closed, since a wait that starts
    // afterwards rejects the handle.
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
    const int64_t due = Now() + 20 * kMillisecond;
    ASSERT_TRUE(Arm(timer, due));
    ASSERT_TRUE(CloseHandle(timer));
    EXPECT_FALSE(Arm(timer, 0));  // the handle is gone, not the object
    // The wait returns for the timer; the next one rejects the closed handle.
    ASSERT_EQ(WaitForSingleObject(thread.get(), kBoundMs), WAIT_OBJECT_0);
    // One entry for the expiry and one for the failed wait. That failure is what ends the loop
    // here; the stop event is not set in this test.
    ASSERT_EQ(loop.Count(), 2u);
    EXPECT_EQ(loop.Return(0).first, WAIT_OBJECT_0 + 1);
    EXPECT_GE(loop.Return(0).second, due);
    EXPECT_EQ(loop.Return(1).first, WAIT_FAILED);
}

#if !defined(_WIN32)
// Every new descriptor of the process is refused (the lowest free number is
// made the limit) until the scope ends, as when a process runs out of them.
class OutOfDescriptors {
  public:
    OutOfDescriptors() {
        // On any failure in here the flag stays false, and the destructor then leaves the limit
        // alone.
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        // open returns the lowest free number. If 0 to 3 are taken it gives 4, and a limit of 4
        // allows only 0 to 3, all in use. Descriptors that are already open go on working.
        const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0) return;
        close(lowest);
        // Starts from the saved limits so that the hard limit stays as it was. A process may raise
        // its soft limit again up to the hard one, which the destructor relies on.
        rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        limited_ = setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~OutOfDescriptors() {
        if (limited_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool Limited() const { return limited_; }
    OutOfDescriptors(const OutOfDescriptors&) = delete;
    OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

  private:
    rlimit saved_{};
    bool limited_ = false;
};

// A timer made without a descriptor, or waited on by a thread that has no
// wake descriptor, is still a timer: its waiter sleeps to its deadline and
// arming it from another thread moves the wake-up, also beside a timer that
// has a descriptor.
TEST_F(SleepingWaiterTest, TimersAndWaitersWithoutDescriptorsStillWakeAtEachArming) {
    const struct {
        const char* name;
        bool timerWithout;   // a second timer made out of descriptors
        bool waiterWithout;  // the waiting thread starts out of descriptors
    } cases[] = {
        {"a timer without a descriptor beside one with", true, false},
        {"a waiter without a wake descriptor", false, true},
        {"both", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handle stop(NewEvent(TRUE));
        Handle withDescriptor(NewTimer());
        ASSERT_TRUE(stop && withDescriptor);
        Handle without;
        WaitLoop loop;
        loop.handles = {stop.get(), withDescriptor.get()};
        Handle thread;
        {
            OutOfDescriptors out;
            // Without the lowered limit the cases would pass without testing anything, so the test
            // is skipped rather than reported as passed.
            if (!out.Limited()) GTEST_SKIP() << "the descriptor limit cannot be lowered";
            if (c.timerWithout) {
                // Creating a timer has to succeed even though the process can open nothing more.
                without.reset(NewTimer());
                ASSERT_TRUE(without);
                loop.handles.push_back(without.get());
            }
            if (c.waiterWithout) {
                // Started while the limit is low, and watched until it sleeps before the scope
                // ends, so that the thread cannot get a descriptor for its wait after all.
                thread.reset(StartThread(&RunWaitLoop, &loop));
                ASSERT_TRUE(thread);
                // Asleep, with its wake descriptor refused.
                ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
            }
        }
        // In the case where only the timer goes without, the thread starts after the limit has
        // been restored.
        if (!thread) thread.reset(StartThread(&RunWaitLoop, &loop));
        ASSERT_TRUE(thread);
        ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));

        // Each timer, armed an hour ahead and then soon, wakes the loop once,
        // at or after its new time.
        std::vector<HANDLE> timers = {withDescriptor.get()};
        // The timer without a descriptor is armed first when there is one. This order is separate
        // from the order in the loop's handle list.
        if (without) timers.insert(timers.begin(), without.get());
        for (size_t i = 0; i < timers.size(); ++i) {
            ASSERT_TRUE(Arm(timers[i], Now() + kOneHour));
            ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
            const int64_t due = Now() + 20 * kMillisecond;
            ASSERT_TRUE(Arm(timers[i], due));
            ASSERT_TRUE(Eventually([&] { return loop.Count() == i + 1; }));
            const auto woken = loop.Return(i);
            // The index comes from the loop's list, where the stop is 0, the timer with a
            // descriptor 1 and the one without 2. If there is no second timer the comparison is
            // with null and gives index 1.
            EXPECT_EQ(woken.first,
                      timers[i] == without.get() ? WAIT_OBJECT_0 + 2 : WAIT_OBJECT_0 + 1);
            EXPECT_GE(woken.second, due);
        }
        ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));
        StopLoop(loop, stop.get(), thread.get(), timers.size());
    }
}
#endif

// --- Waits -----------------------------------------------------------------

TEST_F(PlatformTest, FiniteTimeOutsReturnWaitTimeout) {
    Handle event(NewEvent(FALSE));
    Handle timer(NewTimer());
    ASSERT_TRUE(Arm(timer.get(), Now() + 3600 * kOneSecond));
    HANDLE both[2] = {event.get(), timer.get()};
    for (DWORD timeout : {0u, 1u, 20u}) {
        SCOPED_TRACE(::testing::Message() << "time-out " << timeout);
        auto start = SteadyClock::now();
        EXPECT_EQ(WaitForSingleObject(event.get(), timeout), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, timeout), WAIT_TIMEOUT);
        // Two waits run one after the other, so a time-out of 20 must take at least 40 ms in all.
        // No upper bound is checked.
        EXPECT_GE(SteadyClock::now() - start, 2 * std::chrono::milliseconds(timeout));
    }
}

TEST_F(PlatformTest, TimeOutsPassInRealTimeUnderTheManualClock) {
    UseManualClock(kStart);
    Handle timer(NewTimer());
    // Due a single unit after a clock that nobody moves, so the wait can end only through its
    // time-out.
    ASSERT_TRUE(Arm(timer.get(), kStart + 1));
    auto start = SteadyClock::now();
    EXPECT_EQ(WaitForSingleObject(timer.get(), 20), WAIT_TIMEOUT);
    EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(Now(), kStart);
    Sleep(5);  // returns although nobody moves the manual clock
    EXPECT_EQ(Now(), kStart);
}

// Gives the bad-argument test a real routine to pass, so that the call is refused for having one
// at all.
void IgnoreCompletion(void*, DWORD, DWORD) {}

TEST_F(PlatformTest, BadHandlesAreRejected) {
    Handle autoEvent(NewEvent(FALSE, TRUE));
    Handle timer(NewTimer());
    // The null argument is never used: the thread is not resumed, and closing its handle at the
    // end of the test ends it.
    Handle thread(StartThread(&CountRun, nullptr, CREATE_SUSPENDED));
    ASSERT_TRUE(autoEvent && timer && thread);
    HANDLE closed = NewEvent(TRUE);
    ASSERT_TRUE(CloseHandle(closed));
    // The live event's slot with another generation.
    HANDLE forged = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(autoEvent.get()) ^
                                             (uintptr_t{1} << 20));

    const HANDLE bad[] = {nullptr, reinterpret_cast<HANDLE>(-1), reinterpret_cast<HANDLE>(0x12345),
                          closed, forged};
    LARGE_INTEGER due;
    due.QuadPart = 0;
    for (HANDLE handle : bad) {
        SCOPED_TRACE(::testing::Message() << "handle " << handle);
        EXPECT_FALSE(SetEvent(handle));
        EXPECT_FALSE(ResetEvent(handle));
        EXPECT_FALSE(SetWaitableTimer(handle, &due, 0, nullptr, nullptr, FALSE));
        // Failure is -1 because 0 is a valid answer, that of a thread which is not suspended.
        EXPECT_EQ(ResumeThread(handle), static_cast<DWORD>(-1));
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
        // One bad handle fails the whole wait; the signalled event is untouched.
        HANDLE mixed[2] = {autoEvent.get(), handle};
        // The signalled event comes first in the array, so a wait that took the first ready object
        // before checking the rest would return 0 and reset it.
        EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
        EXPECT_FALSE(CloseHandle(handle));
    }

    // A handle of the wrong kind.
    EXPECT_FALSE(SetEvent(timer.get()));
    EXPECT_FALSE(ResetEvent(thread.get()));
    EXPECT_FALSE(SetWaitableTimer(autoEvent.get(), &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(ResumeThread(autoEvent.get()), static_cast<DWORD>(-1));
    EXPECT_EQ(ResumeThread(timer.get()), static_cast<DWORD>(-1));

    // The signal the event was created with is still there, so none of the failed waits took it.
    // The timer below is still unarmed after the rejected calls.
    EXPECT_EQ(WaitForSingleObject(autoEvent.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_TIMEOUT);
}

TEST_F(PlatformTest, BadArgumentsAreRejectedAndChangeNothing) {
    Handle autoEvent(NewEvent(FALSE, TRUE));
    Handle timer(NewTimer());
    ASSERT_TRUE(autoEvent && timer);
    const uint32_t open = LiveHandles();

    // One handle more than a wait accepts. All are the same valid handle, so the refusals below
    // are due to the count or the other arguments.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, autoEvent.get());
    EXPECT_EQ(WaitForMultipleObjects(0, many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(1, many.data(), TRUE, 0), WAIT_FAILED);
    // Exactly the limit is accepted, also with one handle repeated throughout. This wait takes the
    // event's signal, which is why it is set again for the final check.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(autoEvent.get()));

    LARGE_INTEGER due;
    due.QuadPart = 0;
    EXPECT_FALSE(SetWaitableTimer(timer.get(), nullptr, 0, nullptr, nullptr, FALSE));
    // A period other than 0 is refused, as is a completion routine. Neither call may arm the
    // timer, although the due time of 0 would signal it at once.
    EXPECT_FALSE(SetWaitableTimer(timer.get(), &due, 1000, nullptr, nullptr, FALSE));
    EXPECT_FALSE(SetWaitableTimer(timer.get(), &due, 0, &IgnoreCompletion, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_TIMEOUT);  // still unarmed

    // Only the address matters: it serves as a pointer that is not null, to show that security
    // attributes are refused.
    int dummy = 0;
    auto* attributes = reinterpret_cast<SECURITY_ATTRIBUTES*>(&dummy);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"named"), nullptr);
    EXPECT_EQ(CreateEventW(attributes, TRUE, FALSE, nullptr), nullptr);
    EXPECT_EQ(CreateWaitableTimerW(nullptr, FALSE, L"named"), nullptr);
    EXPECT_EQ(CreateWaitableTimerW(attributes, FALSE, nullptr), nullptr);
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(LiveHandles(), open);
    EXPECT_EQ(LiveThreads(), 0u);

    EXPECT_EQ(WaitForSingleObject(autoEvent.get(), 0), WAIT_OBJECT_0);
}

TEST_F(PlatformTest, AClosedHandleStaysRejectedWhileSlotsAreReused) {
    HANDLE first = NewEvent(TRUE);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(CloseHandle(first));
    std::set<HANDLE> seen{first};
    // Each handle is closed before the next is made, so slots can be used again many times. The
    // values must still differ from each other and from the first one.
    for (int i = 0; i < 5000; ++i) {
        HANDLE handle = NewEvent(TRUE);
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(seen.insert(handle).second) << "handle value issued twice";
        ASSERT_TRUE(CloseHandle(handle));
    }
    EXPECT_FALSE(SetEvent(first));
    EXPECT_FALSE(CloseHandle(first));
}

TEST_F(PlatformTest, ClosingAnObjectWhileAThreadWaitsOnItKeepsItAlive) {
    UseManualClock(kStart);
    HANDLE timer = NewTimer();
    HANDLE event = NewEvent(TRUE);
    Handle release(NewEvent(TRUE));
    ASSERT_TRUE(timer && event && release);
    ASSERT_TRUE(Arm(timer, kStart + 10));
    Waiter onTimer;
    onTimer.handles = {timer};
    Waiter onEvent;
    // The event that gets closed is at index 0 and the release event at index 1, so the final
    // result of 1 shows that the closed one kept its place in the wait.
    onEvent.handles = {event, release.get()};
    Handle t1(StartThread(&RunWaiter, &onTimer));
    Handle t2(StartThread(&RunWaiter, &onEvent));
    ASSERT_TRUE(t1 && t2);
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 2; }));

    EXPECT_TRUE(CloseHandle(timer));
    EXPECT_TRUE(CloseHandle(event));
    // The timer still fires for its waiter; the closed event, which nobody
    // can set anymore, still takes part in its waiter's wait.
    AdvanceManualClock(10);
    EXPECT_EQ(WaitForSingleObject(t1.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(onTimer.result.load(), WAIT_OBJECT_0);
    EXPECT_FALSE(onEvent.Done());
    ASSERT_TRUE(SetEvent(release.get()));
    EXPECT_EQ(WaitForSingleObject(t2.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(onEvent.result.load(), WAIT_OBJECT_0 + 1);
}

// --- Clock and test controls -------------------------------------------------

TEST_F(PlatformTest, SystemTimeIsTheWallClockAsAFileTime) {
    const int64_t wall = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // File times count from 1601 and Unix time from 1970. This is the distance between the two in
    // units of 100 ns.
    const int64_t unixEpoch = 116444736000000000LL;
    // The two clocks are read at different moments and both values are cut to whole seconds, so
    // they are compared with a minute to spare.
    EXPECT_NEAR(static_cast<double>((Now() - unixEpoch) / kOneSecond), static_cast<double>(wall),
                60.0);
    FILETIME* none = nullptr;
    GetSystemTimeAsFileTime(none);  // ignored
    EXPECT_TRUE(DisableThreadLibraryCalls(nullptr));
    auto start = SteadyClock::now();
    Sleep(0);
    Sleep(20);
    EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(PlatformTest, ManualClockIsTheSystemTimeAndMovesTimers) {
    UseManualClock(kStart);
    EXPECT_EQ(Now(), kStart);
    EXPECT_EQ(Now(), kStart);  // it does not move by itself
    AdvanceManualClock(25);
    EXPECT_EQ(Now(), kStart + 25);

    Handle stop(NewEvent(TRUE));
    Handle timer(NewTimer());
    // The clock stands at 25 units past the start. Advancing by 974 gives 999, and one more unit
    // reaches the due time of 1000.
    ASSERT_TRUE(Arm(timer.get(), kStart + 1000));
    Waiter waiter;
    waiter.handles = {stop.get(), timer.get()};
    Handle thread(StartThread(&RunWaiter, &waiter));
    ASSERT_TRUE(thread);
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));

    AdvanceManualClock(974);  // one unit before the due time
    EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_TIMEOUT);
    EXPECT_FALSE(waiter.Done());
    AdvanceManualClock(1);  // wakes the blocked waiter
    EXPECT_EQ(WaitForSingleObject(thread.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(waiter.result.load(), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(Now(), kStart + 1000);

    // A relative due time counts from the manual clock.
    ASSERT_TRUE(Arm(timer.get(), -500));
    // Armed at 1000, the timer is due at 1500. This advance stops at 1499.
    AdvanceManualClock(499);
    EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_TIMEOUT);
    AdvanceManualClock(1);
    EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_OBJECT_0);

    // Back on the system clock.
    UseSystemClock();
    // A year past the manual start is far beyond anything the manual clock reached in this test,
    // so the time must come from the system. The product of the plain integers is 31,536,000,
    // which fits in 32 bits before it is widened.
    EXPECT_GT(Now(), kStart + 365 * 24 * 3600 * kOneSecond);
    AdvanceManualClock(kOneSecond);  // no effect now
    EXPECT_GT(Now(), kStart + 365 * 24 * 3600 * kOneSecond);
}

// A timer armed while the manual clock runs keeps its due time when the
// system clock comes back: a wait begun afterwards, which nothing else wakes,
// returns for the timer.
TEST_F(PlatformTest, ATimerArmedUnderTheManualClockFiresOnTheSystemClock) {
    // Read before the switch, because Now returns the manual time afterwards and the due time must
    // lie on the system clock.
    const int64_t wallNow = Now();
    UseManualClock(kStart);
    Handle stop(NewEvent(TRUE));
    Handle timer(NewTimer());
    ASSERT_TRUE(stop && timer);
    // Far ahead of the manual clock, so the timer is not signalled while that clock runs.
    const int64_t due = wallNow + 50 * 10000;  // 50 ms ahead of the system clock
    ASSERT_TRUE(Arm(timer.get(), due));
    UseSystemClock();
    Waiter waiter;
    waiter.handles = {stop.get(), timer.get()};
    Handle thread(StartThread(&RunWaiter, &waiter));
    ASSERT_TRUE(thread);
    const DWORD ended = WaitForSingleObject(thread.get(), kBoundMs);
    if (ended != WAIT_OBJECT_0) {
        // The waiter is a local that its thread still uses, so the thread must have ended before
        // the test returns. The result is judged only after that.
        SetEvent(stop.get());  // let the waiter go before the test fails
        WaitForSingleObject(thread.get(), kBoundMs);
    }
    EXPECT_EQ(ended, WAIT_OBJECT_0);
    EXPECT_EQ(waiter.result.load(), WAIT_OBJECT_0 + 1);
    EXPECT_GE(Now(), due);
}

TEST_F(PlatformTest, SwitchingToTheManualClockWakesWaiters) {
    Handle timer(NewTimer());
    const int64_t wallNow = Now();
    ASSERT_TRUE(Arm(timer.get(), wallNow + 3600 * kOneSecond));
    Waiter waiter;
    waiter.handles = {timer.get()};
    Handle thread(StartThread(&RunWaiter, &waiter));
    ASSERT_TRUE(thread);
    ASSERT_TRUE(Eventually([] { return WaitingThreads() == 1; }));

    // The due time is one hour ahead and the manual clock starts at two hours, so the timer is
    // overdue from the moment of the switch. The sleeper has to notice this although no one armed
    // the timer or set an event.
    UseManualClock(wallNow + 7200 * kOneSecond);
    EXPECT_EQ(WaitForSingleObject(thread.get(), kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(waiter.result.load(), WAIT_OBJECT_0);
}

TEST_F(PlatformTest, RefusedCreationsFailOnceEach) {
    Counter counter;
    struct Kind {
        const char* name;
        void (*refuse)();
        void (*refuseNth)(int);
        // A std::function because creating the thread captures the local counter; the two controls
        // above are plain function pointers.
        std::function<HANDLE()> create;
    };
    const Kind kinds[] = {
        {"thread", &platform::testing::RefuseNextThreadCreation,
         &platform::testing::RefuseNthThreadCreation,
         [&] { return StartThread(&CountRun, &counter, CREATE_SUSPENDED); }},
        {"event", &platform::testing::RefuseNextEventCreation,
         &platform::testing::RefuseNthEventCreation, [] { return NewEvent(TRUE); }},
        {"timer", &platform::testing::RefuseNextTimerCreation,
         &platform::testing::RefuseNthTimerCreation, [] { return NewTimer(); }},
    };
    for (const Kind& refused : kinds) {
        SCOPED_TRACE(refused.name);
        const uint32_t open = LiveHandles();
        // The refusal is requested first and the other kinds are created before the refused one,
        // so a refusal that was shared between kinds would show up on the wrong object.
        refused.refuse();
        for (const Kind& other : kinds) {
            if (&other == &refused) continue;
            HANDLE handle = other.create();
            EXPECT_NE(handle, nullptr) << other.name << " is not refused";
            if (handle != nullptr) {
                EXPECT_TRUE(CloseHandle(handle));
            }
        }
        // The refused call must leave nothing behind, neither a handle nor a half-made thread, as
        // the two counts after it check. The creation after that succeeds, so the refusal was used
        // up.
        EXPECT_EQ(refused.create(), nullptr);
        EXPECT_EQ(LiveHandles(), open);
        EXPECT_EQ(LiveThreads(), 0u);
        HANDLE again = refused.create();
        EXPECT_NE(again, nullptr);
        if (again != nullptr) {
            EXPECT_TRUE(CloseHandle(again));
        }

        // The third from now: two succeed, the third fails, the fourth not.
        refused.refuseNth(3);
        // The refusal is pending before creations 1, 2 and 3. The third returns null and uses it
        // up, so before the fourth nothing is pending and the fourth succeeds.
        for (int i = 1; i <= 4; ++i) {
            EXPECT_EQ(platform::testing::RefusalsPending(), i <= 3) << i;
            HANDLE handle = refused.create();
            EXPECT_EQ(handle == nullptr, i == 3) << i;
            if (handle != nullptr) {
                EXPECT_TRUE(CloseHandle(handle));
            }
        }
        EXPECT_EQ(LiveHandles(), open);
    }
    EXPECT_EQ(counter.runs.load(), 0);

    platform::testing::RefuseNextEventCreation();
    // Without the cancel the event created next would be the refused one.
    CancelRefusals();
    Handle event(NewEvent(TRUE));
    EXPECT_TRUE(event);
}

TEST_F(PlatformTest, LiveHandlesCountsOpenHandles) {
    const uint32_t open = LiveHandles();
    Handle event(NewEvent(TRUE));
    Handle timer(NewTimer());
    // Never resumed, so the null argument is not touched. The suspended thread's handle counts
    // like that of an event or a timer, which makes three.
    Handle thread(StartThread(&CountRun, nullptr, CREATE_SUSPENDED));
    EXPECT_EQ(LiveHandles(), open + 3);
    timer.reset();
    EXPECT_EQ(LiveHandles(), open + 2);
}

}  // namespace
}  // namespace platform_tests
