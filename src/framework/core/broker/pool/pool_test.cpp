// The worker pool: ten workers running jobs first in first out, replacement
// of a worker whose job throws, and the shutdown policy (queued jobs dropped
// unrun, running jobs waited for up to the deadline, workers of a job that
// outlives the deadline reclaimed once it returns).
#include "framework/core/broker/pool/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/core/broker/pool/pool_core.h"
#include "framework/core/broker/pool/test_hooks.h"
#include "platform/time_slice.h"
#include "tests/support/reference_pool.h"
#include "tests/support/sync.h"

namespace broker {
namespace pool {
namespace {

// Generous bound for every wait of these tests; reaching it means failure.
constexpr std::chrono::seconds kBound(60);

// A log of events (integers) that tests wait on.
class Events {
  public:
    void add(int value) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(value);
        changed_.notify_all();
    }
    bool wait_count(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return log_.size() >= n; });
    }
    std::vector<int> log() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    size_t size() const { return log().size(); }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> log_;  // guarded by mutex_
};

// Closed until the test opens it; a job waiting on it gives up at the bound.
using broker::test_support::Gate;

// Waits for a condition that no event reports (a count that settles, a core
// that is freed by a thread on its way out), up to the bound.
bool wait_until(const std::function<bool()>& condition) {
    return broker::test_support::WaitUntil(condition, kBound);
}

// A job that logs `id` to `started`, waits for `gate` and logs `id` to
// `returned` as its last act.
job_type blocking_job(int id, std::shared_ptr<Events> started, std::shared_ptr<Gate> gate,
                      std::shared_ptr<Events> returned = nullptr) {
    return [id, started, gate, returned] {
        started->add(id);
        gate->WaitOpen(kBound);
        if (returned) returned->add(id);
    };
}

job_type logging_job(int id, std::shared_ptr<Events> ran) {
    return [id, ran] { ran->add(id); };
}

// Logs its id when the last copy of the job holding it is destroyed.
struct Token {
    Token(int i, std::shared_ptr<Events> log) : id(i), destroyed(std::move(log)) {}
    ~Token() { destroyed->add(id); }
    int id;
    std::shared_ptr<Events> destroyed;
};

// Occupies every worker of a ten-worker pool with a job held at a gate of
// its own; the gates are returned so that workers can be freed one by one.
std::vector<std::shared_ptr<Gate>> occupy_all_workers(pool_handle& pool) {
    auto started = std::make_shared<Events>();
    std::vector<std::shared_ptr<Gate>> gates;
    for (int i = 0; i < 10; ++i) {
        gates.push_back(std::make_shared<Gate>());
        pool.schedule(blocking_job(i, started, gates.back()));
    }
    EXPECT_TRUE(started->wait_count(10));
    return gates;
}

TEST(PoolTest, TenOfElevenLongJobsStartAtOnceAndTheEleventhWhenOneReturns) {
    pool_handle pool;
    auto started = std::make_shared<Events>();
    std::vector<std::shared_ptr<Gate>> gates;
    for (int i = 0; i < 11; ++i) {
        gates.push_back(std::make_shared<Gate>());
        pool.schedule(blocking_job(i, started, gates.back()));
    }
    ASSERT_TRUE(started->wait_count(10));
    // All ten workers are held by a job, so nothing can take the eleventh.
    std::vector<int> first = started->log();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(pool.worker_count(), 10u);
    EXPECT_EQ(pool.active_worker_count(), 10u);
    EXPECT_EQ(pool.queued_job_count(), 1u);

    gates[4]->Open();
    ASSERT_TRUE(started->wait_count(11));
    EXPECT_EQ(started->log().back(), 10);
    EXPECT_EQ(pool.queued_job_count(), 0u);
    for (const auto& gate : gates) gate->Open();
}

// Each worker asks for short time slices, so that its wake-up for a job does
// not wait behind busy threads; the ten jobs held at once run on all ten.
TEST(PoolTest, EveryWorkerTakesShortTimeSlices) {
    bool supported = false;
    std::thread([&] { supported = platform::RequestShortTimeSlices(); }).join();
    if (!supported) GTEST_SKIP() << "the system has no short slices for this process";
    pool_handle pool;
    auto started = std::make_shared<Events>();
    auto gate = std::make_shared<Gate>();
    std::mutex mutex;
    std::vector<uint64_t> slices;  // guarded by mutex
    for (int i = 0; i < 10; ++i) {
        pool.schedule([&, i] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                slices.push_back(platform::CurrentTimeSliceNs());
            }
            blocking_job(i, started, gate)();
        });
    }
    ASSERT_TRUE(started->wait_count(10));
    gate->Open();
    pool.core()->wait_idle();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(slices, std::vector<uint64_t>(10, platform::kShortTimeSliceNs));
}

// Jobs start in the order they entered the queue. All workers are held but
// one, so the one free worker takes the queue front to back; with several
// posting threads the entry order is what each poster logged as it posted.
class PoolFifoTest : public ::testing::TestWithParam<int> {};

TEST_P(PoolFifoTest, JobsStartInQueueOrder) {
    const int posters = GetParam();
    const int per_poster = 60;
    pool_handle pool;
    const std::vector<std::shared_ptr<Gate>> held = occupy_all_workers(pool);
    auto ran = std::make_shared<Events>();
    std::mutex entry_mutex;
    std::vector<int> entered;  // guarded by entry_mutex
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_poster; ++i) {
                const int id = t * 1000 + i;
                std::lock_guard<std::mutex> lock(entry_mutex);
                entered.push_back(id);
                pool.schedule(logging_job(id, ran));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(pool.queued_job_count(), static_cast<size_t>(posters * per_poster));

    // Free one worker: it runs the whole queue alone while the others wait.
    held[0]->Open();
    ASSERT_TRUE(ran->wait_count(entered.size()));
    EXPECT_EQ(ran->log(), entered);
    for (const auto& gate : held) gate->Open();
}

INSTANTIATE_TEST_SUITE_P(Posters, PoolFifoTest, ::testing::Values(1, 4));

// A batch enters the queue as one piece, in its order, between the jobs
// posted one at a time before and after it; its slots are left empty.
TEST(PoolTest, BatchEntersTheQueueInItsOrder) {
    pool_handle pool;
    const std::vector<std::shared_ptr<Gate>> held = occupy_all_workers(pool);
    auto ran = std::make_shared<Events>();
    pool.schedule(logging_job(0, ran));
    std::vector<job_type> batch;
    for (int i = 1; i <= 100; ++i) batch.push_back(logging_job(i, ran));
    EXPECT_TRUE(pool.schedule_all(batch.data(), batch.size()));
    pool.schedule(logging_job(101, ran));
    EXPECT_EQ(pool.queued_job_count(), 102u);
    EXPECT_TRUE(
        std::all_of(batch.begin(), batch.end(), [](const job_type& j) { return j.empty(); }));
    EXPECT_TRUE(pool.schedule_all(batch.data(), 0));

    held[0]->Open();
    ASSERT_TRUE(ran->wait_count(102));
    std::vector<int> expected(102);
    for (int i = 0; i < 102; ++i) expected[i] = i;
    EXPECT_EQ(ran->log(), expected);
    for (const auto& gate : held) gate->Open();
}

TEST(PoolTest, ShutdownOfAnIdlePoolJoinsAllTenWorkersWithoutSleeping) {
    std::unique_ptr<pool_handle> pool(new pool_handle(10, boost::posix_time::milliseconds(200)));
    const boost::shared_ptr<pool_core> core = pool->core();
    auto ran = std::make_shared<Events>();
    for (int i = 0; i < 5; ++i) pool->schedule(logging_job(i, ran));
    ASSERT_TRUE(ran->wait_count(5));
    core->wait_idle();

    pool.reset();
    EXPECT_TRUE(core->terminating());
    EXPECT_EQ(core->worker_count(), 0u);
    EXPECT_EQ(core->active_worker_count(), 0u);
    EXPECT_EQ(core->joined_worker_count(), 10u);
    EXPECT_EQ(core->ended_worker_count(), 0u);
    EXPECT_EQ(core->shutdown_sleep_count(), 0u);
}

TEST(PoolTest, AfterTerminationResizeIsRefusedAndPostedJobsAreNeverTaken) {
    std::unique_ptr<pool_handle> pool(new pool_handle(10, boost::posix_time::milliseconds(200)));
    const boost::shared_ptr<pool_core> core = pool->core();
    core->wait_idle();
    pool.reset();

    EXPECT_FALSE(core->resize(5));
    EXPECT_EQ(core->target_worker_count(), 0u);
    EXPECT_EQ(core->worker_count(), 0u);

    auto destroyed = std::make_shared<Events>();
    auto ran = std::make_shared<Events>();
    {
        auto token = std::make_shared<Token>(1, destroyed);
        EXPECT_TRUE(core->schedule([token, ran] { ran->add(token->id); }));
    }
    EXPECT_EQ(core->queued_job_count(), 1u);
    EXPECT_EQ(destroyed->size(), 0u);
    core->drop_queued_jobs();
    EXPECT_EQ(destroyed->size(), 1u);
    EXPECT_EQ(ran->size(), 0u);
}

TEST(PoolTest, ShutdownDestroysQueuedJobsUnrunAndWaitsForRunningOnes) {
    // Two workers, so that jobs queue up behind the two that run.
    std::unique_ptr<pool_handle> pool(new pool_handle(2, boost::posix_time::seconds(60)));
    const boost::weak_ptr<pool_core> core = pool->core();
    auto started = std::make_shared<Events>();
    auto returned = std::make_shared<Events>();
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < 2; ++i) pool->schedule(blocking_job(i, started, gate, returned));
    ASSERT_TRUE(started->wait_count(2));

    auto ran = std::make_shared<Events>();
    auto destroyed = std::make_shared<Events>();
    for (int i = 0; i < 5; ++i) {
        auto token = std::make_shared<Token>(i, destroyed);
        pool->schedule([token, ran] { ran->add(token->id); });
    }
    EXPECT_EQ(pool->queued_job_count(), 5u);

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        pool.reset();
        closed = true;
    });
    ASSERT_TRUE(destroyed->wait_count(5));
    EXPECT_EQ(ran->size(), 0u);
    EXPECT_FALSE(closed) << "the shutdown waits for the running jobs";

    gate->Open();
    closer.join();
    EXPECT_EQ(returned->size(), 2u) << "both running jobs returned before the shutdown did";
    EXPECT_EQ(ran->size(), 0u);
    // Both jobs returned within the deadline: every worker was joined before
    // the shutdown returned, and the core went with the handle.
    EXPECT_TRUE(core.expired());
}

// Workers count as active until they first wait for a job, so a pool shut
// down at once may look busy; it still ends and joins all of them, and no
// thread of the pool runs after the shutdown has returned.
TEST(PoolTest, ShutdownRightAfterCreationJoinsEveryWorker) {
    for (int round = 0; round < 20; ++round) {
        std::unique_ptr<pool_handle> pool(new pool_handle(10, boost::posix_time::seconds(60)));
        const boost::shared_ptr<pool_core> core = pool->core();
        pool.reset();
        EXPECT_EQ(core->worker_count(), 0u);
        EXPECT_EQ(core->joined_worker_count(), 10u);
        EXPECT_EQ(core->ended_worker_count(), 0u);
    }
}

TEST(PoolTest, JobOutlivingTheDeadlineKeepsRunningAndItsWorkerIsReclaimedWhenItReturns) {
    std::unique_ptr<pool_handle> pool(new pool_handle(10, boost::posix_time::milliseconds(200)));
    const boost::weak_ptr<pool_core> weak_core = pool->core();
    pool->core()->wait_idle();
    auto started = std::make_shared<Events>();
    auto returned = std::make_shared<Events>();
    auto gate = std::make_shared<Gate>();
    pool->schedule(blocking_job(0, started, gate, returned));
    ASSERT_TRUE(started->wait_count(1));

    pool.reset();
    {
        const boost::shared_ptr<pool_core> core = weak_core.lock();
        ASSERT_TRUE(core) << "the running worker keeps the core";
        EXPECT_EQ(returned->size(), 0u);
        EXPECT_TRUE(core->terminating());
        EXPECT_EQ(core->worker_count(), 1u);
        // The nine idle workers have ended and were joined.
        EXPECT_EQ(core->ended_worker_count(), 0u);
        EXPECT_EQ(core->joined_worker_count(), 9u);
    }

    gate->Open();
    ASSERT_TRUE(returned->wait_count(1));
    EXPECT_TRUE(wait_until([&] { return weak_core.expired(); }));
}

// A worker held on its way back to the queue after a job: the first one to
// get there while armed waits until the shutdown has polled once (or the
// test lets it go), so that it is still awake, inside no job, when the
// shutdown counts the busy workers.
namespace held_awake {
std::atomic<bool> armed{false};
std::atomic<bool> arrived{false};
std::atomic<bool> released{false};
std::atomic<pool_core*> core{nullptr};
void hold() {
    if (!armed.exchange(false)) return;
    arrived.store(true);
    wait_until([] { return released.load() || core.load()->shutdown_sleep_count() != 0; });
}
}  // namespace held_awake

// An awake worker is not busy: when a job outlives the deadline, the
// shutdown still waits for a worker that is awake outside a job to end, and
// joins it, so that only the worker inside the job runs after the shutdown
// returned.
TEST(PoolTest, AwakeWorkerAtShutdownIsEndedAndJoinedWhenAJobOutlivesTheDeadline) {
    // Two workers: one in a held job, the other back from a short job.
    std::unique_ptr<pool_handle> pool(new pool_handle(2, boost::posix_time::milliseconds(100)));
    const boost::weak_ptr<pool_core> weak_core = pool->core();
    pool_core* const core = pool->core().get();
    auto started = std::make_shared<Events>();
    auto returned = std::make_shared<Events>();
    auto gate = std::make_shared<Gate>();
    pool->schedule(blocking_job(0, started, gate, returned));
    ASSERT_TRUE(started->wait_count(1));
    ASSERT_TRUE(wait_until([&] { return core->active_worker_count() == 1; }));

    held_awake::core.store(core);
    held_awake::arrived.store(false);
    held_awake::released.store(false);
    held_awake::armed.store(true);
    test_hooks::takeJobHook.store(&held_awake::hold);
    auto ran = std::make_shared<Events>();
    pool->schedule(logging_job(1, ran));
    ASSERT_TRUE(ran->wait_count(1));
    ASSERT_TRUE(wait_until([] { return held_awake::arrived.load(); }));
    EXPECT_EQ(core->active_worker_count(), 2u);
    EXPECT_EQ(core->running_job_count(), 1u);

    pool.reset();
    {
        const boost::shared_ptr<pool_core> alive = weak_core.lock();
        ASSERT_TRUE(alive) << "the running worker keeps the core";
        EXPECT_EQ(alive->worker_count(), 1u) << "only the worker in the job may still run";
        EXPECT_EQ(alive->joined_worker_count(), 1u);
        EXPECT_EQ(returned->size(), 0u);
    }
    held_awake::released.store(true);
    gate->Open();
    ASSERT_TRUE(returned->wait_count(1));
    EXPECT_TRUE(wait_until([&] { return weak_core.expired(); }));
    test_hooks::takeJobHook.store(nullptr);
}

// A worker whose job throws is counted out and replaced; the exception ends
// that worker's thread only.
TEST(PoolTest, JobThatThrowsEndsOnlyItsWorkerWhichIsReplaced) {
    pool_handle pool;
    const boost::shared_ptr<pool_core> core = pool.core();
    pool.schedule([] { throw std::runtime_error("job failed"); });
    pool.schedule([] { throw 7; });

    // Ten jobs that can only all get past the barrier with ten workers.
    std::mutex mutex;
    std::condition_variable all_arrived;
    int arrived = 0;  // guarded by mutex
    auto passed = std::make_shared<Events>();
    for (int i = 0; i < 10; ++i) {
        pool.schedule([&, i] {
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            all_arrived.notify_all();
            if (all_arrived.wait_for(lock, kBound, [&] { return arrived == 10; })) passed->add(i);
        });
    }
    ASSERT_TRUE(passed->wait_count(10));
    core->wait_idle();
    EXPECT_EQ(core->failed_worker_count(), 2u);
    EXPECT_EQ(core->worker_count(), 10u);
    EXPECT_EQ(core->target_worker_count(), 10u);
    EXPECT_EQ(core->active_worker_count(), 0u);
}

TEST(PoolTest, EmptyJobIsTakenAndSkipped) {
    pool_handle pool;
    auto ran = std::make_shared<Events>();
    pool.schedule(job_type());
    pool.schedule(logging_job(1, ran));
    ASSERT_TRUE(ran->wait_count(1));
    pool.core()->wait_idle();
    EXPECT_EQ(pool.queued_job_count(), 0u);
    EXPECT_EQ(pool.core()->failed_worker_count(), 0u);
    EXPECT_EQ(pool.worker_count(), 10u);
}

TEST(PoolTest, ResizeEndsSurplusWorkersAndStartsNewOnes) {
    pool_handle pool;
    const boost::shared_ptr<pool_core> core = pool.core();
    EXPECT_TRUE(core->resize(3));
    EXPECT_TRUE(wait_until([&] { return core->worker_count() == 3; }));

    EXPECT_TRUE(core->resize(10));
    EXPECT_EQ(core->worker_count(), 10u);
    for (const auto& gate : occupy_all_workers(pool)) gate->Open();
}

}  // namespace
}  // namespace pool
}  // namespace broker

namespace broker {
namespace pool {
namespace {

// What one pool did with a sequence: the ids in the order their jobs
// started, per checkpoint, the most jobs that ran at once, the workers at
// each checkpoint, and the ids of the jobs that the termination dropped.
struct Outcome {
    std::vector<std::vector<int>> started;
    std::vector<uint32_t> workers;
    std::vector<int> dropped;
    int most_at_once = 0;
    bool stuck = false;  // a job was left in the queue with workers idle
};

// What the jobs of one sequence record. Shared with the jobs, so that a job
// that a stuck pool runs late still finds it.
struct Ledger {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> started;                            // guarded by mutex
    std::vector<int> destroyed;                          // guarded by mutex; ids of jobs let go
    int at_once = 0, most = 0, begun = 0, finished = 0;  // guarded by mutex

    // Logs its id to the ledger when the job that holds it is destroyed,
    // run or not.
    struct Mark {
        Mark(int i, std::shared_ptr<Ledger> l) : id(i), ledger(std::move(l)) {}
        ~Mark() {
            std::lock_guard<std::mutex> lock(ledger->mutex);
            ledger->destroyed.push_back(id);
            ledger->changed.notify_all();
        }
        int id;
        std::shared_ptr<Ledger> ledger;
    };

    job_type job(int id, std::shared_ptr<Gate> hold, const std::shared_ptr<Ledger>& self) {
        auto mark = std::make_shared<Mark>(id, self);
        return [id, hold, self, mark] {
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->started.push_back(id);
                ++self->begun;
                self->most = std::max(self->most, ++self->at_once);
                self->changed.notify_all();
            }
            if (hold) hold->WaitOpen(kBound);
            std::lock_guard<std::mutex> lock(self->mutex);
            --self->at_once;
            ++self->finished;
            self->changed.notify_all();
        };
    }
};

// One pool as the sequence drives it: posts, batches, resizes, its worker
// count, and its termination (the pool let go).
struct Driven {
    std::function<void(job_type)> post;
    std::function<void(std::vector<job_type>&)> post_all;
    std::function<void(uint32_t)> resize;
    std::function<uint32_t()> workers;
    std::function<void()> terminate;
};

// Plays one random sequence of posts (single jobs, batches, jobs that hold
// a worker until a later step) and resizes on a pool of at most `size`
// workers. At every checkpoint it waits until each job has started and each
// that is not held has returned, so a lost wake-up shows as a stuck
// outcome, and until the workers are as many as the last resize asked.
// Last, every worker is held in a job, a few jobs are queued behind them
// and the pool is terminated: the queued ones are to be dropped unrun
// before the held ones return.
Outcome play(uint32_t seed, uint32_t size, const Driven& pool) {
    std::mt19937 random(seed);
    const auto ledger = std::make_shared<Ledger>();
    Outcome outcome;
    std::vector<std::shared_ptr<Gate>> held;
    uint32_t target = size;
    int next = 0;
    for (int step = 0; step < 40 && !outcome.stuck; ++step) {
        const uint32_t kind = random() % 9;
        if (kind < 3) {
            pool.post(ledger->job(next++, nullptr, ledger));
        } else if (kind < 5) {
            std::vector<job_type> batch;
            const uint32_t n = 1 + random() % 24;
            for (uint32_t i = 0; i < n; ++i) batch.push_back(ledger->job(next++, nullptr, ledger));
            pool.post_all(batch);
        } else if (kind == 5 && held.size() + 1 < target) {
            held.push_back(std::make_shared<Gate>());
            pool.post(ledger->job(next++, held.back(), ledger));
        } else if (kind == 6 && !held.empty()) {
            held.front()->Open();
            held.erase(held.begin());
        } else if (kind == 7) {
            // More workers than jobs held, so that the others go on.
            const uint32_t least = static_cast<uint32_t>(held.size()) + 1;
            target = least + random() % (size - least + 1);
            pool.resize(target);
        } else {
            // Checkpoint: fewer jobs are held than there are workers.
            std::unique_lock<std::mutex> lock(ledger->mutex);
            const int expected = next - static_cast<int>(held.size());
            outcome.stuck = !ledger->changed.wait_for(lock, kBound, [&] {
                return ledger->begun == next && ledger->finished >= expected;
            });
            outcome.started.push_back(ledger->started);
            ledger->started.clear();
            lock.unlock();
            outcome.stuck = outcome.stuck || !wait_until([&] { return pool.workers() == target; });
            outcome.workers.push_back(pool.workers());
        }
    }
    for (const auto& gate : held) gate->Open();
    held.clear();
    std::unique_lock<std::mutex> lock(ledger->mutex);
    if (outcome.stuck) return outcome;
    outcome.stuck =
        !ledger->changed.wait_for(lock, kBound, [&] { return ledger->finished == next; });
    outcome.started.push_back(ledger->started);
    ledger->started.clear();
    outcome.most_at_once = ledger->most;
    if (outcome.stuck) return outcome;
    // Every worker held, then jobs queued behind them.
    const int first_queued = next + static_cast<int>(target);
    lock.unlock();
    for (uint32_t i = 0; i < target; ++i) {
        held.push_back(std::make_shared<Gate>());
        pool.post(ledger->job(next++, held.back(), ledger));
    }
    lock.lock();
    outcome.stuck = !ledger->changed.wait_for(lock, kBound, [&] { return ledger->begun == next; });
    lock.unlock();
    const int queued = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < queued; ++i) pool.post(ledger->job(next++, nullptr, ledger));
    std::thread terminating(pool.terminate);
    lock.lock();
    const bool dropped = ledger->changed.wait_for(lock, kBound, [&] {
        return std::count_if(ledger->destroyed.begin(), ledger->destroyed.end(),
                             [&](int id) { return id >= first_queued; }) == queued;
    });
    outcome.stuck = outcome.stuck || !dropped;
    for (int id : ledger->destroyed) {
        if (id >= first_queued) outcome.dropped.push_back(id);
    }
    std::sort(outcome.dropped.begin(), outcome.dropped.end());
    lock.unlock();
    for (const auto& gate : held) gate->Open();
    terminating.join();
    lock.lock();
    outcome.started.push_back(ledger->started);
    return outcome;
}

// The pool's hand-off (a queue lock apart from the monitor, parked workers
// woken newest first, by the poster only when no worker is on its way and
// by the workers for the jobs they leave behind) against the reference, on
// the same random sequences of posts, resizes and a termination: the same
// jobs start between checkpoints (in the same order with one worker, where
// the order is the queue's), the workers come to the same count after each
// resize, no more jobs run at once than the pool may have workers, and the
// termination drops the same queued jobs unrun.
TEST(PoolTest, WakeUpPolicyMatchesTheStraightforwardPoolOnRandomSequences) {
    for (uint32_t size : {1u, 3u, 10u}) {
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            Outcome ours, reference;
            {
                std::unique_ptr<pool_handle> pool(new pool_handle(size));
                const boost::shared_ptr<pool_core> core = pool->core();
                ours = play(seed, size,
                            {[&](job_type job) { pool->schedule(std::move(job)); },
                             [&](std::vector<job_type>& jobs) {
                                 pool->schedule_all(jobs.data(), jobs.size());
                             },
                             [&](uint32_t n) { core->resize(n); },
                             [&] { return core->worker_count(); }, [&] { pool.reset(); }});
            }
            {
                std::unique_ptr<broker::test_support::ReferencePool> pool(
                    new broker::test_support::ReferencePool(size));
                reference = play(seed, size,
                                 {[&](job_type job) { pool->schedule(std::move(job)); },
                                  [&](std::vector<job_type>& jobs) {
                                      for (job_type& job : jobs) pool->schedule(std::move(job));
                                  },
                                  [&](uint32_t n) { pool->resize(n); },
                                  [&] { return pool->worker_count(); }, [&] { pool.reset(); }});
            }
            ASSERT_FALSE(ours.stuck) << "size " << size << ", seed " << seed;
            ASSERT_FALSE(reference.stuck);
            ASSERT_EQ(ours.started.size(), reference.started.size());
            for (size_t i = 0; i < ours.started.size(); ++i) {
                if (size > 1) {
                    std::sort(ours.started[i].begin(), ours.started[i].end());
                    std::sort(reference.started[i].begin(), reference.started[i].end());
                }
                EXPECT_EQ(ours.started[i], reference.started[i])
                    << "size " << size << ", seed " << seed << ", checkpoint " << i;
            }
            EXPECT_EQ(ours.workers, reference.workers) << "size " << size << ", seed " << seed;
            EXPECT_EQ(ours.dropped, reference.dropped) << "size " << size << ", seed " << seed;
            EXPECT_LE(ours.most_at_once, static_cast<int>(size));
        }
    }
}

}  // namespace
}  // namespace pool
}  // namespace broker
