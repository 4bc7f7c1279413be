// The worker pool's hand-offs, each held at its window through a seam of
// test_hooks.h: a post while a wake-up is on its way wakes nobody else; a job
// that a worker has taken counts as running before it runs, so that the
// shutdown leaves it to the deadline; and a shutdown returns only once the
// thread of every worker it joined has run to its very end, whether the
// owner's thread or one of the pool's own jobs lets the pool go.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/core/broker/pool/pool.h"
#include "framework/core/broker/pool/pool_core.h"
#include "framework/core/broker/pool/test_hooks.h"
#include "tests/support/process_threads.h"
#include "tests/support/sync.h"

namespace broker {
namespace pool {
namespace {

using test_support::Gate;
using test_support::WaitUntil;

// Generous bound for every wait of these tests; reaching it means failure.
constexpr std::chrono::milliseconds kBound(60000);

// The first thread to reach an armed seam is held there until the test lets
// it go; later ones pass. Shared with the held thread, which may still be on
// its way out of the seam when the test ends.
struct Hold {
    Gate reached;   // opened by the thread that is held
    Gate released;  // opened by the test
    std::atomic<bool> armed{true};
};

std::mutex hold_mutex;
std::shared_ptr<Hold> current_hold;  // guarded by hold_mutex

void HoldHere() {
    std::shared_ptr<Hold> hold;
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        hold = current_hold;
    }
    if (!hold || !hold->armed.exchange(false)) return;
    hold->reached.Open();
    hold->released.WaitOpen(kBound);
}

// Arms one seam for its lifetime; on the way out (also when an assertion
// ends the test early) it clears the seam and lets the held thread go.
class ArmedSeam {
  public:
    explicit ArmedSeam(std::atomic<void (*)()>& hook) : hook_(hook), hold_(new Hold) {
        {
            std::lock_guard<std::mutex> lock(hold_mutex);
            current_hold = hold_;
        }
        hook_.store(&HoldHere);
    }
    ~ArmedSeam() {
        hook_.store(nullptr);
        {
            std::lock_guard<std::mutex> lock(hold_mutex);
            current_hold.reset();
        }
        hold_->released.Open();
    }
    ArmedSeam(const ArmedSeam&) = delete;
    ArmedSeam& operator=(const ArmedSeam&) = delete;

    Hold& hold() { return *hold_; }

  private:
    std::atomic<void (*)()>& hook_;
    const std::shared_ptr<Hold> hold_;
};

job_type counting_job(const std::shared_ptr<std::atomic<int>>& ran) {
    return [ran] { ++*ran; };
}

// One wake-up at a time: while a worker woken for a job is on its way to
// the queue, further posts (single or batched) wake no other parked worker;
// the woken one, leaving jobs behind, passes the wake-up on, every job runs,
// and once the pool is idle again the next post wakes a worker.
TEST(PoolWindowTest, PostsWhileAWakeUpIsOnItsWayWakeNobodyElse) {
    pool_handle pool(3);
    const boost::shared_ptr<pool_core> core = pool.core();
    ASSERT_TRUE(WaitUntil([&] { return core->parked_worker_count() == 3; }, kBound));
    ArmedSeam seam(test_hooks::wokenForJobHook);
    auto ran = std::make_shared<std::atomic<int>>(0);

    pool.schedule(counting_job(ran));
    ASSERT_TRUE(seam.hold().reached.WaitOpen(kBound));
    EXPECT_EQ(core->job_wake_up_count(), 1u);
    pool.schedule(counting_job(ran));
    std::vector<job_type> batch{counting_job(ran), counting_job(ran)};
    pool.schedule_all(batch.data(), batch.size());
    EXPECT_EQ(core->job_wake_up_count(), 1u) << "a second worker was woken beside the first";
    EXPECT_EQ(pool.queued_job_count(), 4u);

    seam.hold().released.Open();
    EXPECT_TRUE(WaitUntil([&] { return ran->load() == 4; }, kBound)) << ran->load() << " of 4";
    // Idle: every worker parked, so no wake-up is on its way (a worker
    // woken for the last jobs may find them taken and park again).
    ASSERT_TRUE(WaitUntil([&] { return core->parked_worker_count() == 3; }, kBound));
    const uint32_t before = core->job_wake_up_count();
    pool.schedule(counting_job(ran));
    // Else nothing would take the job: no wait for it then.
    ASSERT_EQ(core->job_wake_up_count(), before + 1) << "a post to an idle pool woke nobody";
    EXPECT_TRUE(WaitUntil([&] { return ran->load() == 5; }, kBound));
}

// A worker that has taken a job is inside it for the shutdown from the
// moment the job leaves the queue: held before the job runs, it is counted
// running, so the shutdown gives it the deadline and returns without it;
// the job runs once let go, and its worker and the core go after it.
TEST(PoolWindowTest, TakenJobCountsAsRunningBeforeItRunsSoTheShutdownLeavesItToTheDeadline) {
    std::unique_ptr<pool_handle> pool(new pool_handle(2, boost::posix_time::milliseconds(50)));
    const boost::weak_ptr<pool_core> weak_core = pool->core();
    ArmedSeam seam(test_hooks::jobTakenHook);
    auto ran = std::make_shared<std::atomic<int>>(0);

    pool->schedule(counting_job(ran));
    ASSERT_TRUE(seam.hold().reached.WaitOpen(kBound));
    EXPECT_EQ(pool->queued_job_count(), 0u);
    const bool counted = pool->core()->running_job_count() == 1u;
    EXPECT_TRUE(counted) << "a taken job is not counted as running";
    // Not counted, the shutdown would wait for it with no deadline.
    if (!counted) seam.hold().released.Open();

    pool.reset();
    if (!counted) return;
    {
        const boost::shared_ptr<pool_core> alive = weak_core.lock();
        ASSERT_TRUE(alive) << "the held worker keeps the core";
        EXPECT_EQ(alive->worker_count(), 1u) << "only the worker with the job may still run";
        EXPECT_EQ(alive->joined_worker_count(), 1u);
    }
    EXPECT_EQ(ran->load(), 0);

    seam.hold().released.Open();
    EXPECT_TRUE(WaitUntil([&] { return weak_core.expired(); }, kBound));
    EXPECT_EQ(ran->load(), 1);
}

// Each worker's thread, at its very end (a thread-local object's destructor,
// after the worker has reported its end), waits until the shutdown begins to
// join one of them, then counts itself out. A shutdown that returned before
// a thread it ended had run out finds it not counted.
struct ThreadEnds {
    Gate joining;  // opened as the shutdown joins its first thread
    std::atomic<int> ended{0};
};

std::mutex ends_mutex;
std::shared_ptr<ThreadEnds> current_ends;  // guarded by ends_mutex

std::shared_ptr<ThreadEnds> CurrentEnds() {
    std::lock_guard<std::mutex> lock(ends_mutex);
    return current_ends;
}

struct AtThreadEnd {
    std::shared_ptr<ThreadEnds> ends;
    ~AtThreadEnd() {
        if (!ends) return;
        ends->joining.WaitOpen(kBound);
        ++ends->ended;
    }
};
thread_local AtThreadEnd at_thread_end;

void JoiningAThread() {
    if (const std::shared_ptr<ThreadEnds> ends = CurrentEnds()) ends->joining.Open();
}

// The threads of the process once the system has finished the exit of those
// that have ended.
bool ThreadCountBackTo(size_t count) {
    return WaitUntil([&] { return test_support::ProcessThreadIds().size() <= count; }, kBound);
}

TEST(PoolWindowTest, ShutdownReturnsOnlyOnceEveryThreadItJoinedHasRunOut) {
#if defined(_WIN32)
    // The probe holds each thread inside its thread-local destructors, which
    // Windows runs under the loader's lock, one exiting thread at a time; a
    // thread held there can hold up the exit of the others. Under Wine on two
    // cores the test hung at its bound so.
    GTEST_SKIP() << "a thread held in its thread-local destructors holds up other threads' "
                    "exits on Windows";
#endif
    // A sanitizer may start a thread of its own with the process's first.
    std::thread([] {}).join();
    const size_t threads_before = test_support::ProcessThreadIds().size();
    ASSERT_GT(threads_before, 0u) << "the system's list of threads cannot be read";

    for (const bool from_a_job : {false, true}) {
        SCOPED_TRACE(from_a_job ? "the pool let go from inside one of its jobs"
                                : "the pool let go by its owner's thread");
        const auto ends = std::make_shared<ThreadEnds>();
        {
            std::lock_guard<std::mutex> lock(ends_mutex);
            current_ends = ends;
        }
        test_hooks::workerJoinHook.store(&JoiningAThread);
        // Short, so that a shutdown inside a job, which waits for that job
        // too, passes the deadline soon.
        std::unique_ptr<pool_handle> pool(new pool_handle(10, boost::posix_time::milliseconds(50)));
        const boost::weak_ptr<pool_core> weak_core = pool->core();

        // One job on each worker, all held together, so that every thread
        // carries the probe.
        auto together = std::make_shared<Gate>();
        auto returned = std::make_shared<Gate>();
        std::atomic<int> ended_at_return{-1};
        for (int i = 0; i < 10; ++i) {
            const bool closes = from_a_job && i == 0;
            pool->schedule([&, together, returned, ends, closes] {
                at_thread_end.ends = ends;
                together->Pass(kBound);
                if (!closes) return;
                // The others out of their jobs first, so that the shutdown
                // has every other worker to end and join.
                const boost::shared_ptr<pool_core> core = weak_core.lock();
                WaitUntil([&] { return core->running_job_count() == 1; }, kBound);
                pool.reset();
                ended_at_return = ends->ended.load();
                returned->Open();
            });
        }
        ASSERT_TRUE(together->WaitArrived(10, kBound));
        together->Open();
        if (from_a_job) {
            ASSERT_TRUE(returned->WaitOpen(kBound));
            // The job's own worker ends once the job has returned.
            EXPECT_EQ(ended_at_return.load(), 9)
                << "a thread that the shutdown ended still ran when it returned";
        } else {
            weak_core.lock()->wait_idle();
            pool.reset();
            EXPECT_EQ(ends->ended.load(), 10)
                << "a thread that the shutdown ended still ran when it returned";
            EXPECT_TRUE(weak_core.expired());
        }

        // Any thread still held goes now.
        ends->joining.Open();
        EXPECT_TRUE(WaitUntil([&] { return ends->ended.load() == 10; }, kBound));
        EXPECT_TRUE(WaitUntil([&] { return weak_core.expired(); }, kBound));
        EXPECT_TRUE(ThreadCountBackTo(threads_before))
            << test_support::ProcessThreadIds().size() << " threads, " << threads_before
            << " before the pool";
        test_hooks::workerJoinHook.store(nullptr);
    }
}

}  // namespace
}  // namespace pool
}  // namespace broker
