// The scheduler: its lifecycle steps, the posting of jobs, the storing of
// timed tasks and the arming of the timer, the scheduler thread, run-now
// requests and the enumeration of the task table. The thread sleeps on
// {stop event, timer}; each timer expiry is one scan (ScanTasks): the due
// entries are taken out of the indexed table under the exclusive task lock,
// posted without it, and let go under it again.
#include "framework/core/broker/core/scheduler.h"

#include <stdint.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "framework/core/broker/core/enumeration_frame.h"
#include "framework/core/broker/core/task_job.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/trace/trace_span.h"
#include "platform/foreign_call.h"
#include "platform/mutex_lock.h"
#include "platform/reader_lock.h"

namespace broker {

namespace {

// How many jobs of a wake-up are queued together after the first.
constexpr size_t kPostChunk = 64;

void CloseAndClear(HANDLE& handle) {
    if (handle != nullptr) {
        CloseHandle(handle);
        handle = nullptr;
    }
}

// The holds of the nodes that one enumeration listed (by slot), let go one
// by one as the enumeration reads them; those it never reaches (a callback
// ended it, or an exception) are let go when it ends.
class ListedHolds {
  public:
    ListedHolds(TaskNodeStore* store, const std::vector<uint32_t>& listed)
        : store_(store), listed_(listed) {}
    ~ListedHolds() {
        for (size_t i = read_; i < listed_.size(); ++i) store_->LetGoOfHold(store_->At(listed_[i]));
    }
    ListedHolds(const ListedHolds&) = delete;
    ListedHolds& operator=(const ListedHolds&) = delete;

    // The first listed node still held; null after the last.
    TaskTable::Node* Next() const {
        return read_ == listed_.size() ? nullptr : store_->At(listed_[read_]);
    }
    // Lets go of the node that Next returns.
    void LetGoOfNext() { store_->LetGoOfHold(store_->At(listed_[read_++])); }

  private:
    TaskNodeStore* const store_;
    const std::vector<uint32_t>& listed_;
    size_t read_ = 0;  // the listed nodes before it are let go
};

}  // namespace

Scheduler::Scheduler(TaskRunner* runner) : runner_(runner), nodes_(tasks_.Store()) {}

Scheduler::~Scheduler() {
    // Still open only when the scheduler thread outlived the core's wait and
    // is the last to let go of the block.
    for (HANDLE& handle : waitHandles_) CloseAndClear(handle);
    // A stored task is dropped without a run. Its attached message came to
    // the module with the registration and no run will release it now.
    tasks_.ForEach([](KIVO_TaskEntry& entry) {
        if (entry.task.HasAttachedMessage())
            KIVO_Msg_DestroyDataHandle(&entry.task.attachedHandle());
        return true;
    });
}

bool Scheduler::CreatePool(uint32_t workers, uint32_t shutdownWaitMs) {
    // The pool comes from an allocation that yields null instead of
    // throwing; its own construction may still throw.
    pool::pool_handle* created = new (std::nothrow)
        pool::pool_handle(workers, boost::posix_time::milliseconds(shutdownWaitMs));
    platform::MutexLock hold(poolLock_);
    pool_.reset(created);
    return pool_ != nullptr;
}

HANDLE Scheduler::CreateSuspendedThread(const std::shared_ptr<Scheduler>& self) {
    // The thread owns a reference to the block from its creation on; the
    // start routine takes it over.
    std::shared_ptr<Scheduler>* reference = new std::shared_ptr<Scheduler>(self);
    const uintptr_t thread =
        _beginthreadex(nullptr, 0, &Scheduler::ThreadStart, reference, CREATE_SUSPENDED, nullptr);
    if (thread == 0) {
        delete reference;
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(thread);
}

bool Scheduler::CreateWaitHandles() {
    waitHandles_[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    waitHandles_[1] = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    return waitHandles_[0] != nullptr && waitHandles_[1] != nullptr;
}

void Scheduler::DisposeWithoutRunning() {
    disposeWithoutRunning_.store(true, std::memory_order_release);
}

bool Scheduler::SignalStop() {
    if (waitHandles_[0] == nullptr) return false;
    SetEvent(waitHandles_[0]);
    return true;
}

std::unique_ptr<pool::pool_handle> Scheduler::TakePool() {
    platform::MutexLock hold(poolLock_);
    return std::move(pool_);
}

void Scheduler::CloseWaitHandles() {
    platform::MutexLock lock(taskLock_);
    for (HANDLE& handle : waitHandles_) CloseAndClear(handle);
}

// A job that is not queued stays the caller's: it destroys it, which
// releases the job's payload share and not its attached message, as for a job
// that the pool's shutdown drops. Pool errors leave as exceptions.
bool Scheduler::Post(const pool::job_type& job) {
    platform::MutexLock hold(poolLock_);
    if (!pool_) return false;
    pool_->schedule(job);
    return true;
}

bool Scheduler::Post(pool::job_type&& job) {
    platform::MutexLock hold(poolLock_);
    if (!pool_) return false;
    // The queue takes the job over only once it has room for it.
    pool_->schedule(std::move(job));
    return true;
}

// One lock of the pool's monitor for the whole batch; on std::bad_alloc
// nothing is queued and `jobs` are as they were.
bool Scheduler::PostAll(pool::job_type* jobs, size_t n) {
    platform::MutexLock hold(poolLock_);
    if (!pool_) return false;
    pool_->schedule_all(jobs, n);
    return true;
}

int64_t Scheduler::CurrentFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime);
}

int64_t Scheduler::AbsoluteDueTime(int64_t delay) {
    const int64_t current = CurrentFileTime();
    // The magnitude, also of the most negative delay.
    const uint64_t magnitude =
        delay < 0 ? 0u - static_cast<uint64_t>(delay) : static_cast<uint64_t>(delay);
    if (current < 0 || magnitude > static_cast<uint64_t>(INT64_MAX - current)) return INT64_MAX;
    return current + static_cast<int64_t>(magnitude);
}

void Scheduler::ArmTimer(int64_t dueTime) {
    LARGE_INTEGER due;
    due.QuadPart = dueTime;
    // Without a scheduler thread there is no timer; the call is refused then.
    SetWaitableTimer(waitHandles_[1], &due, 0, nullptr, nullptr, FALSE);
}

void Scheduler::StoreTimedTask(const KIVO_Task& task, uintptr_t runArgument) {
    const int64_t due = task.dueTime;
    // The entry is built before the lock; a node that cannot be stored is
    // freed after it.
    TaskTable::OwnedNode node = TaskTable::NewNode(nodes_, task, runArgument);
    node->traceFlow = trace::FlowFrom("task");  // in the registration's slice
    platform::MutexLock lock(taskLock_);
    tasks_.Insert(node);
    // A pending run-now wake-up re-arms the timer itself once it has run.
    if (!runNowPending_ && (nextDueTime_ == 0 || due < nextDueTime_)) {
        nextDueTime_ = due;
        ArmTimer(due);
    }
}

// `reference` is a heap-held std::shared_ptr<Scheduler> that the thread
// owns from its creation. Returns without a scan when disposeWithoutRunning_
// is set; otherwise runs ThreadProc with the block, then lets go.
unsigned Scheduler::ThreadStart(void* reference) {
    std::shared_ptr<Scheduler> state;
    {
        std::unique_ptr<std::shared_ptr<Scheduler>> held(
            static_cast<std::shared_ptr<Scheduler>*>(reference));
        if (held) state = std::move(*held);
    }
    if (!state || state->disposeWithoutRunning_.load(std::memory_order_acquire)) return 0;
    unsigned code = 0;
    try {
        code = ThreadProc(state.get());
    } catch (...) {
        // Nothing may leave a thread's start routine; the thread ends and
        // timed tasks stay in the table, as after a failed wait.
        code = 0;
    }
    // `state` goes here: the block is freed when the core has gone first.
    return code;
}

// Builds the jobs of `batch` (each runs its node's entry, or a copy of it
// while an enumeration holds the node) and queues them on
// the pool in order, the first
// one alone as soon as it is built (a worker may be waiting for it) and the
// others in chunks of kPostChunk, each in one go; each job takes over its
// entry's attached message. Returns how many were queued: the first job
// that cannot be built, or a chunk that cannot be posted (no memory for the
// queue, or the core's destruction has taken the pool away), ends the
// posting. The entries whose jobs were not queued stay in the table with
// their attached messages. `jobs_` is scratch space, left empty.
size_t Scheduler::PostBatch() {
    const std::vector<TaskTable::Node*>& batch = batch_;
    std::vector<pool::job_type>& jobs = jobs_;
    size_t posted = 0;
    size_t chunk = 1;
    while (posted < batch.size()) {
        const size_t end = std::min(batch.size(), posted + chunk);
        chunk = kPostChunk;
        bool complete = true;
        // By place in the chunk (at most kPostChunk): the jobs that run a
        // copy of their node's record.
        uint64_t copies = 0;
        static_assert(kPostChunk <= 64, "a bit for each job of a chunk");
        try {
            jobs.reserve(end - posted);
            for (size_t i = posted; i < end; ++i) {
                // The job names the core as its owner; this thread never uses
                // it. It runs the node's own entry, unless an enumeration
                // still reads that (it holds the node, and the run could
                // write to the record): then a copy of it.
                TaskTable::Node* node = batch[i];
                if (TaskNodeStore::Held(node)) {
                    jobs.push_back(MakeTaskJob(runner_, node->entry.task, node->entry.runArgument));
                    copies |= uint64_t{1} << (i - posted);
                } else {
                    jobs.push_back(MakeTaskJob(runner_, nodes_, node));
                }
                SetOwnsAttachedMessage(jobs.back(), true);
            }
        } catch (const std::exception&) {
            complete = false;  // those built so far are posted
        }
        bool queued = false;
        try {
            queued = PostAll(jobs.data(), jobs.size());
        } catch (const std::exception&) {
        }
        if (queued) {
            // A job with a copy is not an owner of its node: it lets go of
            // it now, and the table's side, the one left, gives it back.
            for (; copies != 0; copies &= copies - 1)
                nodes_->LetGo(batch[posted + static_cast<size_t>(__builtin_ctzll(copies))]);
            posted += jobs.size();
        } else {
            // Still here, unmoved; their nodes, with the attached messages,
            // stay the table's alone.
            for (pool::job_type& job : jobs) {
                SetOwnsAttachedMessage(job, false);
                Disown(job);
            }
            complete = false;
        }
        jobs.clear();
        if (!complete) break;
    }
    return posted;
}

unsigned Scheduler::ThreadProc(void* block) {
    // The block only: the core may be gone while this thread still runs.
    Scheduler* state = static_cast<Scheduler*>(block);
    if (state == nullptr) return 0;
    trace::ThreadStarted(trace::ThreadRole::Scheduler);
    for (;;) {
        // The lowest signalled index is reported: a stop wins over an expiry.
        const DWORD woken = WaitForMultipleObjects(2, state->waitHandles_, FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0 + 1) {  // the stop event, or a failed wait
            trace::Mark(woken == WAIT_OBJECT_0 ? "wake: stop" : "wake: failed");
            return 0;
        }
        if (void (*hook)() = test_hooks::schedulerWakeHook.load(std::memory_order_acquire)) hook();
        trace::Span wake(trace::Recording() ? state->WakeReason() : nullptr);
        state->ScanTasks();
        if (void (*hook)() = test_hooks::schedulerScannedHook.load(std::memory_order_acquire))
            hook();
    }
}

const char* Scheduler::WakeReason() {
    platform::MutexLock lock(taskLock_);
    return runNowPending_ ? "wake: run-now" : rearmedPast_ ? "wake: re-arm" : "wake: timer";
}

void Scheduler::ScanTasks() {
    TaskTable& tasks = tasks_;
    std::vector<TaskTable::Node*>& batch = batch_;
    batch.clear();
    std::set<uint32_t> served;  // the run-now IDs this scan serves
    bool runNowServed = false;
    int64_t now = 0;

    // First hold of the lock: take the due entries out of the indexes (they
    // keep their place in registration order, hidden from enumeration) and
    // re-arm for the rest.
    {
        platform::MutexLock lock(taskLock_);
        // Timed entries are due up to the time the timer was armed to, and
        // never past the present as the clock reads now (it may have been
        // set back since the timer fired). Entries due between nextDueTime
        // and now are left for the wake-up that re-arming to their (past)
        // time causes at once. A run-now wake-up (nextDueTime 0) runs timed
        // entries only when they are listed.
        now = CurrentFileTime();
        const bool timed = nextDueTime_ != 0;
        const int64_t limit = std::min(nextDueTime_, now);
        runNowServed = runNowPending_;
        try {
            tasks.TakeDue(timed, limit, runNowServed ? &runNow_ : nullptr, batch);
        } catch (const std::exception&) {
            // No memory for the batch: nothing was taken. A pending run-now
            // request stays pending; try again after the retry delay.
            nextDueTime_ = RetryTime(now, 0);
            ArmTimer(nextDueTime_);
            return;
        }
        served.swap(runNow_);
        runNowPending_ = false;
        nextDueTime_ = tasks.EarliestDueTime();  // 0 when nothing is left
        if (nextDueTime_ != 0) ArmTimer(nextDueTime_);
        rearmedPast_ = nextDueTime_ != 0 && nextDueTime_ <= now;
    }
    if (batch.empty()) return;
    trace::Span scan("scan");
    scan.SetValue(trace::ValueKind::Count, static_cast<int64_t>(batch.size()));

    // Posting needs no lock of the table: the batch is out of its indexes.
    // The first job that cannot be built or posted ends the posting.
    const size_t posted = PostBatch();

    // Second hold: the posted entries leave the table; the others go back
    // into it, in their places, and are tried again.
    {
        platform::MutexLock lock(taskLock_);
        for (size_t i = 0; i < posted; ++i) tasks.Detach(batch[i]);
        if (posted < batch.size()) {
            // The entries that were not in the batch may bring the retry
            // forward; the restored ones are due already.
            const int64_t others = tasks.EarliestDueTime();
            for (size_t i = posted; i < batch.size(); ++i) tasks.Restore(batch[i]);
            // A request made since the first hold has armed the timer to fire
            // at once, and its wake-up re-arms for the rest.
            const bool requestedSince = runNowPending_;
            // A served run-now request becomes pending again, so that its
            // listed entries are tried again too.
            if (runNowServed) {
                runNow_.merge(served);
                runNowPending_ = true;
            }
            if (!requestedSince) {
                nextDueTime_ = RetryTime(now, others);
                ArmTimer(nextDueTime_);
            }
        }
    }
    // The table's side lets go of the posted nodes; each is freed (its
    // payload share released) by whichever of the table and its job lets go
    // last. The jobs own the attached messages now.
    for (size_t i = 0; i < posted; ++i) nodes_->LetGo(batch[i]);
    batch.clear();
}

int64_t Scheduler::RetryTime(int64_t now, int64_t earliest) {
    const int64_t retry =
        now > INT64_MAX - kTaskJobRetryDelay ? INT64_MAX : now + kTaskJobRetryDelay;
    return earliest != 0 && earliest < retry ? earliest : retry;
}

void Scheduler::RunTasksNow(const std::set<uint32_t>& ids) {
    // The request is built in full before the lock, then its nodes are moved
    // into the run-now set, which cannot fail: a request is published whole
    // or not at all.
    std::set<uint32_t> request(ids);
    // From inside an enumeration callback on this thread: made once the
    // enumeration has let go of the task lock.
    if (EnumerationFrame* frame = EnumerationFrame::Of(this)) {
        frame->runNow.merge(request);
        frame->runNowAsked = true;
        return;
    }
    platform::MutexLock lock(taskLock_);
    runNow_.merge(request);
    runNowPending_ = true;
    nextDueTime_ = 0;
    ArmTimer(0);  // long past: the timer is signalled at once
}

void Scheduler::EnumerateTasks(KIVO_TaskCallback callback, uintptr_t context) {
    if (callback == nullptr) return;
    EnumerationFrame frame(this);
    try {
        // The entries are listed under the shared lock, each with a hold of
        // its node, and shown with the lock released: a callback that
        // enumerates again, or waits for a thread that needs the lock,
        // cannot meet a writer queued behind its own hold (the lock lets no
        // new reader pass a waiting writer). A held node stays allocated and
        // its record as it was when listed (TaskNodeStore::Hold), also when
        // its task is taken out and runs meanwhile; each is copied for the
        // callback when its turn comes, so that what the callback does to
        // the entry stays its own.
        std::vector<uint32_t> listed;
        {
            platform::ReaderLock lock(taskLock_);
            tasks_.HoldListed(listed);
        }
        ListedHolds holds(nodes_, listed);
        while (TaskTable::Node* node = holds.Next()) {
            KIVO_TaskEntry entry(node->entry);
            holds.LetGoOfNext();
            KIVO_TaskEntry* const item = &entry;
            if (platform::ForeignCall::Run([=] { return callback(item, context); }) == 0) break;
        }
    } catch (...) {
        ApplyDeferred(frame);
        throw;
    }
    ApplyDeferred(frame);
}

void Scheduler::ApplyDeferred(EnumerationFrame& frame) {
    if (!frame.Outermost()) return;  // the enclosing enumeration applies them
    frame.Leave();
    for (KIVO_TaskEntry& entry : frame.timed) {
        StoreTimedTask(entry.task, entry.runArgument);
        entry.task.attachedHandle() = KIVO_DataHandle{};  // the stored copy has it now
    }
    if (frame.runNowAsked) RunTasksNow(frame.runNow);
}

}  // namespace broker
