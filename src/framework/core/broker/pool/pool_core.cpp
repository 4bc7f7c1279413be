#include "framework/core/broker/pool/pool_core.h"

#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <new>
#include <utility>

#include "framework/core/broker/pool/test_hooks.h"
#include "framework/core/broker/pool/worker_thread.h"

namespace broker {
namespace pool {

namespace {

// A wait on a condition variable may allocate an entry of its waiter list
// (the Windows implementation does, for each wait). Without memory the
// waiter polls instead: it lets the monitor go for a moment and returns, and
// its caller's loop checks its condition again. The monitor is held again
// when these return, also after a refusal. They never throw bad_alloc, so
// the shutdown path that waits inside a destructor cannot end the process.
constexpr int kPollWithoutMemoryMs = 1;

void wait_or_poll(boost::condition_variable_any& condition,
                  pool_core::lock_type::native_type& lock) {
    try {
        condition.wait(lock);
    } catch (const std::bad_alloc&) {
        lock.unlock();
        boost::this_thread::sleep(boost::posix_time::milliseconds(kPollWithoutMemoryMs));
        lock.lock();
    }
}

// False once `deadline` has passed.
bool timed_wait_or_poll(boost::condition_variable_any& condition,
                        pool_core::lock_type::native_type& lock,
                        const boost::system_time& deadline) {
    try {
        return condition.timed_wait(lock, deadline);
    } catch (const std::bad_alloc&) {
        lock.unlock();
        boost::this_thread::sleep(boost::posix_time::milliseconds(kPollWithoutMemoryMs));
        lock.lock();
        return boost::get_system_time() < deadline;
    }
}

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

pool_core::pool_core() : size_policy_(*this) {}

pool_core::~pool_core() = default;

boost::shared_ptr<pool_core> pool_core::create() {
    boost::shared_ptr<pool_core> core(new pool_core());
    core->self_ = core;
    return core;
}

bool pool_core::schedule(const job_type& job) {
    // Copied before the monitor is taken: copying a job may call out of the
    // module (a task job takes a message share).
    job_type copy(job);
    return schedule(std::move(copy));
}

bool pool_core::schedule(job_type&& job) {
    lock_type lock(monitor_);
    scheduler_.push(job);
    queued_hint_.store(scheduler_.size(), std::memory_order_relaxed);
    const bool wake = should_wake_waiter();
    lock.unlock();
    // Notified with the monitor let go, so that the woken worker does not
    // block on it at once. A worker that starts to wait after the unlock
    // sees the job first.
    if (wake && !taken_without_wake()) job_or_shrink_.notify_one();
    return true;
}

bool pool_core::taken_without_wake() const {
    // Either way a worker is on the queue: a spinner leaves its spin as soon
    // as it sees a job, and takes it or, leaving more behind, wakes the next
    // waiter; an empty queue means every posted job has been taken.
    const int64_t until = steady_now_ns() + kHandOffWaitNanoseconds;
    for (unsigned i = 1;; ++i) {
        if (queued_hint_.load(std::memory_order_relaxed) == 0 ||
            spinning_.load(std::memory_order_relaxed)) {
            return true;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 16 == 0 && steady_now_ns() >= until) return false;
    }
}

bool pool_core::schedule_all(job_type* jobs, size_t n) {
    if (n == 0) return true;
    uint32_t refusals = test_hooks::scheduleAllRefusals.load(std::memory_order_acquire);
    while (refusals != 0) {
        if (test_hooks::scheduleAllRefusals.compare_exchange_weak(refusals, refusals - 1,
                                                                  std::memory_order_acq_rel)) {
            throw std::bad_alloc();
        }
    }
    lock_type lock(monitor_);
    scheduler_.reserve(n);
    for (size_t i = 0; i < n; ++i) scheduler_.push(jobs[i]);
    queued_hint_.store(scheduler_.size(), std::memory_order_relaxed);
    const bool wake = should_wake_waiter();
    lock.unlock();
    // One wake-up: a worker that takes a job and leaves more behind wakes
    // the next.
    if (wake && !taken_without_wake()) job_or_shrink_.notify_one();
    return true;
}

bool pool_core::resize(uint32_t n) {
    lock_type lock(monitor_);
    return resize_locked(n);
}

bool pool_core::resize_locked(uint32_t n) {
    if (terminating_) return false;
    target_worker_count_ = n;
    if (worker_count_ - ending_worker_count_ > n) {
        job_or_shrink_.notify_all();
        return true;
    }
    while (worker_count_ - ending_worker_count_ < target_worker_count_) {
        try {
            create_worker();
        } catch (const boost::thread_resource_error&) {
            return false;
        }
        ++worker_count_;
        ++active_worker_count_;
    }
    return true;
}

void pool_core::create_worker() {
    const boost::shared_ptr<pool_core> self(self_.lock());
    // Every strong reference comes from create(), so the core is alive here.
    worker_thread::start(self);
}

bool pool_core::surplus() const {
    return worker_count_ - ending_worker_count_ > target_worker_count_;
}

bool pool_core::end_this_worker() {
    // Counted until the worker reports its end, so that workers checking in
    // the meantime do not end too.
    ++ending_worker_count_;
    return false;
}

void pool_core::expect_job(std::chrono::steady_clock::duration within) {
    const int64_t until =
        steady_now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(within).count();
    lock_type lock(monitor_);
    if (terminating_) return;
    if (until > spin_until_ns_.load(std::memory_order_relaxed)) {
        spin_until_ns_.store(until, std::memory_order_relaxed);
    }
    // A spinner reads the new time itself; a queued job wakes its own taker.
    const bool wake = !spinner_ && job_waiter_count_ != 0 && scheduler_.empty();
    lock.unlock();
    if (wake) job_or_shrink_.notify_one();
}

bool pool_core::spin_expected() const {
    return steady_now_ns() < spin_until_ns_.load(std::memory_order_relaxed);
}

void pool_core::spin_for_job() const {
    // While this worker spins, a post wakes nobody: a stream of short jobs is
    // taken without a sleep and a wake-up per job.
    const int64_t least = steady_now_ns() + kSpinMicroseconds * 1000;
    for (unsigned i = 1; queued_hint_.load(std::memory_order_relaxed) == 0; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0) {
            // Termination sets the target to 0 and must not wait for a spin.
            if (target_worker_count_.load(std::memory_order_relaxed) == 0) return;
            const int64_t now = steady_now_ns();
            if (now >= least && now >= spin_until_ns_.load(std::memory_order_relaxed)) return;
        }
    }
}

bool pool_core::take_and_run_job() {
    job_type job;
    bool wake_next = false;
    {
        lock_type lock(monitor_);
        if (surplus()) return end_this_worker();
        // A worker spins on an empty queue when it comes back from a job or
        // starts, and when it is woken for an expected job.
        bool returning = true;
        while (scheduler_.empty()) {
            if (!terminating_ && !spinner_ && (returning || spin_expected())) {
                returning = false;
                spinner_ = true;
                spinning_.store(true, std::memory_order_relaxed);
                lock.unlock();
                spin_for_job();
                if (void (*hook)() = test_hooks::spinEndedHook.load(std::memory_order_acquire)) {
                    hook();
                }
                lock.lock();
                spinner_ = false;
                spinning_.store(false, std::memory_order_relaxed);
                if (surplus()) return end_this_worker();
                continue;
            }
            returning = false;
            if (surplus()) return end_this_worker();
            --active_worker_count_;
            notify_idle_or_ended();
            ++job_waiter_count_;
            wait_or_poll(job_or_shrink_, lock.native());
            --job_waiter_count_;
            ++active_worker_count_;
        }
        scheduler_.pop(job);
        queued_hint_.store(scheduler_.size(), std::memory_order_relaxed);
        // The expected job has come: this worker, back from it, spins only
        // as long as any worker does after a job.
        spin_until_ns_.store(0, std::memory_order_relaxed);
        wake_next = !scheduler_.empty() && should_wake_waiter();
        ++running_job_count_;
    }
    // Counted out as the job returns, also when it raises.
    struct RunningJob {
        std::atomic<uint32_t>& count;
        ~RunningJob() { --count; }
    } running{running_job_count_};
    if (wake_next) job_or_shrink_.notify_one();
    if (!job.empty()) job();
    return true;
}

void pool_core::retire_worker(const boost::shared_ptr<worker_thread>& worker,
                              worker_list& released) {
    if (!terminating_) {
        // Ended while the pool runs (replaced, or surplus after a resize):
        // nobody will join it.
        worker->detach_thread();
        return;
    }
    ended_workers_.push_back(worker);
    if (join_ended_workers_) return;
    worker->detach_thread();
    if (worker_count_ == 0) released.swap(ended_workers_);
}

void pool_core::worker_ended(const boost::shared_ptr<worker_thread>& worker) {
    worker_list released;
    lock_type lock(monitor_);
    --ending_worker_count_;
    --worker_count_;
    --active_worker_count_;
    notify_idle_or_ended();
    retire_worker(worker, released);
    lock.unlock();
}

void pool_core::worker_failed(const boost::shared_ptr<worker_thread>& worker) {
    worker_list released;
    lock_type lock(monitor_);
    --worker_count_;
    --active_worker_count_;
    ++failed_worker_count_;
    notify_idle_or_ended();
    retire_worker(worker, released);
    if (!terminating_) size_policy_.worker_failed();
    lock.unlock();
}

void pool_core::wait_idle() {
    lock_type lock(monitor_);
    while (active_worker_count_ != 0 || !scheduler_.empty()) {
        ++idle_waiter_count_;
        wait_or_poll(idle_or_ended_, lock.native());
        --idle_waiter_count_;
    }
}

bool pool_core::wait_idle_until(const boost::system_time& deadline) {
    lock_type lock(monitor_);
    while (active_worker_count_ != 0 || !scheduler_.empty()) {
        ++idle_waiter_count_;
        const bool woken = timed_wait_or_poll(idle_or_ended_, lock.native(), deadline);
        --idle_waiter_count_;
        if (!woken) return false;
    }
    return true;
}

void pool_core::terminate_workers(bool join) {
    worker_list released;
    lock_type lock(monitor_);
    terminating_ = true;
    join_ended_workers_ = true;
    target_worker_count_ = 0;
    job_or_shrink_.notify_all();
    if (join) {
        while (worker_count_ > 0) {
            ++idle_waiter_count_;
            wait_or_poll(idle_or_ended_, lock.native());
            --idle_waiter_count_;
        }
        join_ended_workers_locked(released);
    }
    lock.unlock();
}

void pool_core::join_ended_workers() {
    worker_list released;
    lock_type lock(monitor_);
    join_ended_workers_locked(released);
    lock.unlock();
}

void pool_core::join_ended_workers_locked(worker_list& released) {
    // An ended worker takes the monitor no more, so joining it here cannot
    // deadlock.
    for (const boost::shared_ptr<worker_thread>& worker : ended_workers_) {
        worker->join_thread();
        ++joined_worker_count_;
    }
    released.swap(ended_workers_);
    // Workers still inside a job detach themselves when they end.
    join_ended_workers_ = false;
}

void pool_core::drop_queued_jobs() {
    // Runs on the shutdown path, inside a destructor: it must not throw.
    // take_all swaps the ring out and allocates nothing.
    fifo_scheduler::queue_type dropped;
    lock_type lock(monitor_);
    scheduler_.take_all(dropped);
    queued_hint_.store(0, std::memory_order_relaxed);
    // Nothing is expected any more: a spinning worker waits again soon,
    // so that the shutdown finds it idle.
    spin_until_ns_.store(0, std::memory_order_relaxed);
    lock.unlock();
    // `dropped` goes here, with the monitor let go.
}

bool pool_core::terminating() const {
    lock_type lock(monitor_);
    return terminating_;
}

size_t pool_core::queued_job_count() const {
    lock_type lock(monitor_);
    return scheduler_.size();
}

size_t pool_core::ended_worker_count() const {
    lock_type lock(monitor_);
    return ended_workers_.size();
}

}  // namespace pool
}  // namespace broker
