// The pool's job queue against a reference model (a std::deque of ids):
// random sequences of pushes, pops and take_all give the same jobs in the
// same order, through every growth and shrink of the ring. And the pool's
// hand-off: a job moved into the pool is never copied, a job passed by
// reference is copied once.
#include "framework/core/broker/pool/fifo_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "framework/core/broker/pool/pool.h"
#include "tests/support/sync.h"

namespace broker {
namespace pool {
namespace {

// A job that records its id in `out` when run.
job_type id_job(int id, std::vector<int>* out) {
    return [id, out] { out->push_back(id); };
}

TEST(FifoSchedulerTest, RandomSequencesMatchADequeModel) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        fifo_scheduler queue;
        std::deque<int> model;
        std::vector<int> ran;
        int next_id = 0;
        // Phases of pushes and of pops, so that the ring grows well past the
        // capacity it keeps and runs empty again.
        for (int step = 0; step < 20000; ++step) {
            const bool pushing = (step / 2500) % 2 == 0;
            const unsigned roll = random() % 100;
            if (roll < (pushing ? 70u : 30u)) {
                job_type job = id_job(next_id, &ran);
                queue.push(job);
                EXPECT_TRUE(job.empty());
                model.push_back(next_id++);
            } else if (roll < 99) {
                job_type job;
                const bool taken = queue.pop(job);
                ASSERT_EQ(taken, !model.empty());
                if (taken) {
                    ran.clear();
                    job();
                    ASSERT_EQ(ran, std::vector<int>{model.front()});
                    model.pop_front();
                }
            } else {
                fifo_scheduler::queue_type all;
                queue.take_all(all);
                ran.clear();
                for (job_type& job : all) {
                    if (!job.empty()) job();
                }
                // The slots hold the jobs in ring order; as a set they are
                // exactly the model's.
                std::sort(ran.begin(), ran.end());
                ASSERT_EQ(ran, std::vector<int>(model.begin(), model.end()));
                model.clear();
            }
            ASSERT_EQ(queue.size(), model.size());
            ASSERT_EQ(queue.empty(), model.empty());
            if (model.empty()) {
                ASSERT_LE(queue.capacity(), fifo_scheduler::kKeptCapacity);
            }
        }
    }
}

// A job too large for the function object's own buffer (so that moving the
// function object moves a pointer), counting its copies.
struct CountingJob {
    explicit CountingJob(std::shared_ptr<std::atomic<int>> copies) : copies(std::move(copies)) {}
    CountingJob(const CountingJob& other) : copies(other.copies), payload(other.payload) {
        ++*copies;
    }
    void operator()() const {}
    std::shared_ptr<std::atomic<int>> copies;
    std::array<char, 256> payload{};
};

TEST(PoolHandOffTest, MovedJobIsNeverCopiedAndAJobByReferenceOnce) {
    auto copies = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> alive(copies);
    {
        pool_handle pool(10);
        job_type moved{CountingJob(copies)};
        job_type referenced{CountingJob(copies)};
        copies->store(0);
        pool.schedule(std::move(moved));
        EXPECT_TRUE(moved.empty());
        pool.schedule(referenced);
        EXPECT_FALSE(referenced.empty());
        // Both jobs run and are destroyed on the workers.
        EXPECT_TRUE(broker::test_support::WaitUntil(
            [&] { return pool.queued_job_count() == 0 && pool.active_worker_count() == 0; },
            std::chrono::seconds(60)));
        EXPECT_EQ(copies->load(), 1);
    }
}

}  // namespace
}  // namespace pool
}  // namespace broker
