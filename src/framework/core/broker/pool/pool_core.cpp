#include "framework/core/broker/pool/pool_core.h"

#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <new>
#include <utility>

#include "framework/core/broker/pool/test_hooks.h"
#include "framework/core/broker/pool/worker_thread.h"
#include "framework/core/broker/trace/trace.h"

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

// Lets the parked worker that `worker` belongs to go, woken for a job or
// not. Called with no lock of the core held (resize and termination hold the
// monitor, which the woken worker does not need to go on): the worker
// sleeps on its record's own lock, which it takes back only once this has
// let it go, so the record outlives this call.
void signal_parked(parked_worker* worker, bool for_job) {
    pool_core::lock_type lock(worker->lock);
    worker->for_job = for_job;
    worker->woken = true;
    worker->wake.notify_one();
}

// The worker's side: sleeps until its record is signalled; returns whether
// it was woken for a job.
bool wait_until_woken(parked_worker& parking) {
    pool_core::lock_type lock(parking.lock);
    while (!parking.woken) wait_or_poll(parking.wake, lock.native());
    parking.woken = false;
    return parking.for_job;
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
    parked_worker* woken = nullptr;
    {
        lock_type queue(queue_lock_);
        scheduler_.push(job);
        trace::Count("queue length", static_cast<int64_t>(scheduler_.size()));
        // A worker on its way takes it, or passes it on; else one is woken.
        if (on_their_way() == 0) woken = take_parked_for_job();
    }
    if (woken != nullptr) signal_parked(woken, true);
    return true;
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
    parked_worker* woken = nullptr;
    {
        lock_type queue(queue_lock_);
        scheduler_.reserve(n);
        for (size_t i = 0; i < n; ++i) scheduler_.push(jobs[i]);
        trace::Count("queue length", static_cast<int64_t>(scheduler_.size()));
        // One wake-up: a worker that takes a job and leaves more behind wakes
        // the next.
        if (on_their_way() == 0) woken = take_parked_for_job();
    }
    if (woken != nullptr) signal_parked(woken, true);
    return true;
}

bool pool_core::sleep_parked(parked_worker& parking) {
    parked();
    const bool for_job = wait_until_woken(parking);
    if (for_job) {
        if (void (*hook)() = test_hooks::wokenForJobHook.load(std::memory_order_acquire)) {
            // Off the stack and still counted in waking_: nobody touches
            // this worker's record while it is held here.
            hook();
        }
    }
    return for_job;
}

void pool_core::parked() {
    // Counted out of the active workers after its record is on the stack: a
    // post may have woken it (and counted it in) already; the count is right
    // once both are done. The shutdown's waits read the count after they
    // have counted themselves in idle_waiter_count_, and this reads that
    // after the count's fall (both sequentially consistent), so either the
    // wait sees the fall or this sees the waiter and wakes it.
    --active_worker_count_;
    if (idle_waiter_count_.load() != 0) {
        lock_type lock(monitor_);
        idle_or_ended_.notify_all();
    }
}

void pool_core::arrived(bool woken_for_job) {
    if (woken_for_job) {
        --waking_;
    } else {
        --returning_;
    }
}

void pool_core::push_parked_locked(parked_worker& parking, bool woken_for_job) {
    arrived(woken_for_job);
    parking.next = parked_;
    parked_ = &parking;
}

parked_worker* pool_core::take_parked_for_job() {
    parked_worker* worker = parked_;
    if (worker == nullptr) return nullptr;
    parked_ = worker->next;
    ++waking_;
    ++active_worker_count_;
    ++job_wake_up_count_;
    return worker;
}

parked_worker* pool_core::take_parked_for_queued() {
    if (scheduler_.size() <= on_their_way()) return nullptr;
    return take_parked_for_job();
}

parked_worker* pool_core::take_job_locked(job_type& job, bool woken_for_job) {
    arrived(woken_for_job);
    scheduler_.pop(job);
    trace::Count("queue length", static_cast<int64_t>(scheduler_.size()));
    // Jobs left behind: the next parked worker is woken for them.
    parked_worker* next = take_parked_for_queued();
    trace::Count("busy workers", ++running_job_count_);
    return next;
}

void pool_core::set_target_and_wake_all(uint32_t target) {
    parked_worker* woken = nullptr;
    {
        lock_type queue(queue_lock_);
        target_worker_count_ = target;
        woken = parked_;
        parked_ = nullptr;
        for (parked_worker* worker = woken; worker != nullptr; worker = worker->next) {
            ++returning_;
            ++active_worker_count_;
        }
    }
    while (woken != nullptr) {
        parked_worker* const worker = woken;
        // Read before the signal: from then on the record is its worker's.
        woken = worker->next;
        signal_parked(worker, false);
    }
}

bool pool_core::resize(uint32_t n) {
    lock_type lock(monitor_);
    return resize_locked(n);
}

bool pool_core::resize_locked(uint32_t n) {
    if (terminating_) return false;
    if (worker_count_ - ending_worker_count_ > n) {
        set_target_and_wake_all(n);
        return true;
    }
    {
        // Raised: no worker is to end, nobody is to be woken.
        lock_type queue(queue_lock_);
        target_worker_count_ = n;
    }
    while (worker_count_ - ending_worker_count_ < target_worker_count_) {
        // On its way before it starts, so that posts meanwhile leave their
        // jobs to it.
        ++returning_;
        try {
            create_worker();
        } catch (const boost::thread_resource_error&) {
            parked_worker* woken = nullptr;
            {
                lock_type queue(queue_lock_);
                arrived(false);
                woken = take_parked_for_queued();
            }
            if (woken != nullptr) signal_parked(woken, true);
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

bool pool_core::take_and_run_job(parked_worker& parking) {
    if (void (*hook)() = test_hooks::takeJobHook.load(std::memory_order_acquire)) hook();
    job_type job;
    parked_worker* next = nullptr;
    bool woken_for_job = false;  // on its way as one started or back from a job
    for (;;) {
        {
            // The common case, the queue lock alone: no worker may be one too
            // many (more workers than the target; a lowered target is set,
            // and the parked workers woken, with the queue lock held), and
            // the worker takes a job or parks.
            lock_type queue(queue_lock_);
            if (worker_count_ <= target_worker_count_) {
                if (!scheduler_.empty()) {
                    next = take_job_locked(job, woken_for_job);
                    break;
                }
                push_parked_locked(parking, woken_for_job);
                queue.unlock();
                woken_for_job = sleep_parked(parking);
                continue;
            }
        }
        // Perhaps one too many: the monitor decides.
        lock_type lock(monitor_);
        lock_type queue(queue_lock_);
        if (surplus()) {
            arrived(woken_for_job);
            // Its job, if one is queued, goes to the next parked worker.
            // None is parked as things are: only a resize below the
            // workers makes a surplus, and it wakes them all, and a worker
            // parks only when it is not one too many; the workers still to
            // check take the job. The pass-on keeps the wake-up should a
            // resize ever wake fewer.
            parked_worker* const woken = take_parked_for_queued();
            queue.unlock();
            end_this_worker();
            lock.unlock();
            if (woken != nullptr) signal_parked(woken, true);
            return false;
        }
        if (!scheduler_.empty()) {
            next = take_job_locked(job, woken_for_job);
            break;
        }
        push_parked_locked(parking, woken_for_job);
        queue.unlock();
        lock.unlock();
        woken_for_job = sleep_parked(parking);
    }
    if (next != nullptr) signal_parked(next, true);
    {
        // Counted out as the job returns, also when it raises.
        struct RunningJob {
            std::atomic<uint32_t>& count;
            ~RunningJob() { trace::Count("busy workers", --count); }
        } running{running_job_count_};
        if (void (*hook)() = test_hooks::jobTakenHook.load(std::memory_order_acquire)) hook();
        if (!job.empty()) job();
    }
    // On its way back to the queue (a job that raises ends the worker).
    ++returning_;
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
    // Counted before the condition is read (see parked).
    ++idle_waiter_count_;
    while (active_worker_count_ != 0 || queued_job_count() != 0) {
        wait_or_poll(idle_or_ended_, lock.native());
    }
    --idle_waiter_count_;
}

bool pool_core::wait_idle_until(const boost::system_time& deadline) {
    lock_type lock(monitor_);
    // Counted before the condition is read (see parked).
    ++idle_waiter_count_;
    bool idle = true;
    while (active_worker_count_ != 0 || queued_job_count() != 0) {
        if (!timed_wait_or_poll(idle_or_ended_, lock.native(), deadline)) {
            idle = false;
            break;
        }
    }
    --idle_waiter_count_;
    return idle;
}

void pool_core::terminate_workers(bool join) {
    worker_list released;
    lock_type lock(monitor_);
    terminating_ = true;
    join_ended_workers_ = true;
    set_target_and_wake_all(0);
    if (join) {
        ++idle_waiter_count_;
        while (worker_count_ > 0) wait_or_poll(idle_or_ended_, lock.native());
        --idle_waiter_count_;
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
    lock_type queue(queue_lock_);
    scheduler_.take_all(dropped);
    queue.unlock();
    // `dropped` goes here, with the monitor let go.
}

bool pool_core::terminating() const {
    lock_type lock(monitor_);
    return terminating_;
}

size_t pool_core::queued_job_count() const {
    lock_type queue(queue_lock_);
    return scheduler_.size();
}

size_t pool_core::ended_worker_count() const {
    lock_type lock(monitor_);
    return ended_workers_.size();
}

size_t pool_core::parked_worker_count() const {
    lock_type queue(queue_lock_);
    size_t count = 0;
    for (const parked_worker* worker = parked_; worker != nullptr; worker = worker->next) ++count;
    return count;
}

}  // namespace pool
}  // namespace broker
