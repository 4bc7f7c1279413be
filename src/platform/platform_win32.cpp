// The platform layer on Windows: every object is a kernel object (a thread
// from the run-time library's _beginthreadex, an event, a waitable timer),
// and every wait is the kernel's own wait. The layer adds what platform.h
// promises beyond the kernel, and the test controls:
//
// - Handles are the layer's own values, each naming one entry of a table
//   that holds the kernel handle. A value is never issued twice (until 2^28
//   creations have wrapped the counter), so a closed, forged or never-issued
//   value, or one of the wrong kind, is rejected before the kernel is asked;
//   the kernel itself reuses handle values at once.
// - An entry that is closed while threads wait on it stays, with its kernel
//   handle, until the last of those waits has returned.
// - A thread created suspended and never resumed is abandoned by CloseHandle:
//   it is resumed, ends without running its function, and CloseHandle waits
//   for it. Closing the handle of a thread whose function has returned waits
//   until the thread has ended.
// - The manual clock: while it is in use, a timer's deadline is kept here and
//   the kernel timer stays disarmed; when the clock reaches the deadline the
//   layer arms the kernel timer in the past, so the kernel signals it and
//   wakes its waiters. Switching clocks hands the pending deadlines over.
//
// One lock (an SRW lock) guards the table, the clock and the refusals; it is
// held for the short kernel calls that change an entry (arming a timer,
// setting an event, resuming a thread), never for a wait, a thread's end or
// the closing of a kernel handle. The table is never destroyed, so threads
// that outlive main can still use it.
#include <process.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_testing.h"

namespace platform {

namespace {

enum class Kind { kThread, kEvent, kTimer };

// What a started thread runs; shared by the thread and its entry.
struct ThreadStart {
    ThreadStartRoutine start = nullptr;
    void* argument = nullptr;
    std::atomic<bool> abandoned{false};  // set before the abandoned thread is resumed
    std::atomic<bool> returned{false};   // the function has returned (or was skipped)
    std::atomic<int> references{2};      // the thread and the entry
};

void Release(ThreadStart* start) {
    if (start->references.fetch_sub(1) == 1) delete start;
}

// One issued handle. Fields are guarded by Table::lock, except `kernel`,
// `kind` and `thread`, which are fixed at creation.
struct Entry {
    Kind kind = Kind::kEvent;
    uintptr_t value = 0;  // the issued handle value
    HANDLE kernel = nullptr;
    ThreadStart* thread = nullptr;  // threads only
    bool manualReset = false;       // timers
    bool suspended = false;         // threads: created suspended, not resumed yet
    bool closed = false;            // CloseHandle has been called
    uint32_t waiters = 0;           // waits (and closes) that still use `kernel`
    // Timers: the absolute deadline (file time) of the last arming; `held`
    // while the manual clock keeps it, `kernelArmed` while the kernel does.
    int64_t deadline = 0;
    bool held = false;
    bool kernelArmed = false;
    bool absolute = false;  // armed with an absolute due time
};

struct Table {
    SRWLOCK lock = SRWLOCK_INIT;
    std::unordered_map<uintptr_t, Entry*> entries;  // guarded by lock
    uint32_t nextValue = 1;                         // guarded by lock
    bool manualClock = false;                       // guarded by lock
    int64_t manualNow = 0;                          // guarded by lock
    int64_t systemStep = 0;  // guarded by lock; simulated steps of the system clock
    int refuseThread = 0;    // nth next creation refused (0: none); guarded by lock
    int refuseEvent = 0;     // nth next creation refused (0: none); guarded by lock
    int refuseTimer = 0;     // nth next creation refused (0: none); guarded by lock
    std::atomic<uint32_t> liveHandles{0};
    std::atomic<uint32_t> liveThreads{0};
    std::atomic<uint32_t> waitingThreads{0};
};

Table& TheTable() {
    static Table* table = new Table();  // never destroyed
    return *table;
}

class SharedLock {
  public:
    explicit SharedLock(Table& table) : lock_(&table.lock) { AcquireSRWLockShared(lock_); }
    ~SharedLock() { ReleaseSRWLockShared(lock_); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

  private:
    SRWLOCK* lock_;
};

class ExclusiveLock {
  public:
    explicit ExclusiveLock(Table& table) : lock_(&table.lock) { AcquireSRWLockExclusive(lock_); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(lock_); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  private:
    SRWLOCK* lock_;
};

// Handle values: 0x40000000 + 4 * n, never null, never (HANDLE)-1, and far
// from the kernel's own small values.
constexpr uintptr_t kValueBase = 0x40000000u;
constexpr uint32_t kValueCount = 0x30000000u;

// The open entry of `handle`, of any kind; null for a closed, forged or
// never-issued value.
Entry* FindLocked(Table& table, HANDLE handle) {
    auto found = table.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.entries.end() || found->second->closed) return nullptr;
    return found->second;
}

// The same, only when the entry is of `kind`.
Entry* FindLocked(Table& table, HANDLE handle, Kind kind) {
    Entry* entry = FindLocked(table, handle);
    return entry != nullptr && entry->kind == kind ? entry : nullptr;
}

// Inserts `entry` under a fresh value; null when the table cannot grow.
HANDLE InsertLocked(Table& table, Entry* entry) {
    try {
        for (uint32_t tries = 0; tries < kValueCount; ++tries) {
            const uintptr_t value = kValueBase + uintptr_t{4} * table.nextValue;
            table.nextValue = table.nextValue + 1 == kValueCount ? 1 : table.nextValue + 1;
            if (table.entries.emplace(value, entry).second) {
                entry->value = value;
                ++table.liveHandles;
                return reinterpret_cast<HANDLE>(value);
            }
        }
    } catch (const std::bad_alloc&) {
    }
    return nullptr;
}

// Gives up an entry that is out of the table: its kernel handle and memory.
void Dispose(Entry* entry) {
    ::CloseHandle(entry->kernel);
    if (entry->thread != nullptr) Release(entry->thread);
    delete entry;
}

// Ends one use of each of `entries` (a wait or a close that waited); entries
// that are closed and now unused leave the table and are disposed of.
void EndUses(Table& table, Entry* const* entries, DWORD count) {
    Entry* done[MAXIMUM_WAIT_OBJECTS + 1];
    DWORD doneCount = 0;
    {
        ExclusiveLock lock(table);
        for (DWORD i = 0; i < count; ++i) {
            Entry* entry = entries[i];
            if (--entry->waiters == 0 && entry->closed) {
                table.entries.erase(entry->value);
                done[doneCount++] = entry;
            }
        }
    }
    for (DWORD i = 0; i < doneCount; ++i) Dispose(done[i]);
}

int64_t KernelSystemTime() {
    ::FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime);
}

int64_t SaturatingAdd(int64_t a, int64_t b);

// The system clock as the layer reads it: the kernel's, moved by the
// simulated steps. Table locked.
int64_t SystemNowLocked(const Table& table) {
    return SaturatingAdd(KernelSystemTime(), table.systemStep);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
    return a + b;
}

// Absolute deadline of a due time armed when the clock read `now`.
int64_t Deadline(int64_t due, int64_t now) {
    if (due >= 0) return due;
    return due == INT64_MIN ? INT64_MAX : SaturatingAdd(now, -due);
}

// Kernel timer operations, with the table locked.
//
// Stops the timer's earlier arming and clears its signal. Arming a timer
// anew stops the earlier arming and, on Windows, clears the signal, but Wine
// keeps the signal of a synchronization (auto-reset) timer; a wait of no
// time takes that one.
void KernelDisarm(const Entry* timer) {
    ::LARGE_INTEGER distant;
    distant.QuadPart = -(int64_t{10} * 365 * 24 * 3600 * 10000000);
    ::SetWaitableTimer(timer->kernel, &distant, 0, nullptr, nullptr, FALSE);
    if (!timer->manualReset) ::WaitForSingleObject(timer->kernel, 0);
    ::CancelWaitableTimer(timer->kernel);
}

void KernelArmAt(const Entry* timer, int64_t deadline) {
    ::LARGE_INTEGER due;
    due.QuadPart = deadline > 0 ? deadline : 1;  // absolute; in the past signals at once
    ::SetWaitableTimer(timer->kernel, &due, 0, nullptr, nullptr, FALSE);
}

// Hands every held timer that the manual clock has reached to the kernel.
void FireDueLocked(Table& table) {
    for (const auto& item : table.entries) {
        Entry* timer = item.second;
        if (timer->kind == Kind::kTimer && timer->held && timer->deadline <= table.manualNow) {
            KernelArmAt(timer, 1);
            timer->held = false;
        }
    }
}

unsigned __stdcall ThreadMain(void* raw) noexcept {
    auto* start = static_cast<ThreadStart*>(raw);
    unsigned result = 0;
    if (!start->abandoned.load()) result = start->start(start->argument);
    start->returned = true;
    --TheTable().liveThreads;
    Release(start);
    return result;
}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A kernel timer: a high-resolution one where the system has them (it fires
// within about a millisecond of its due time without raising the system's
// timer resolution), the ordinary one where it refuses the flag.
::HANDLE CreateKernelTimer(BOOL manualReset) {
    const ::DWORD reset = manualReset != FALSE ? CREATE_WAITABLE_TIMER_MANUAL_RESET : 0;
    ::HANDLE timer = ::CreateWaitableTimerExW(
        nullptr, nullptr, reset | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer == nullptr) timer = ::CreateWaitableTimerW(nullptr, manualReset, nullptr);
    return timer;
}

HANDLE CreateSignallable(Kind kind, SECURITY_ATTRIBUTES* attributes, BOOL manualReset,
                         BOOL initialState, const wchar_t* name) {
    if (attributes != nullptr || name != nullptr) return nullptr;
    Table& table = TheTable();
    {
        ExclusiveLock lock(table);
        int& refuse = kind == Kind::kEvent ? table.refuseEvent : table.refuseTimer;
        if (refuse > 0 && --refuse == 0) return nullptr;
    }
    auto* entry = new (std::nothrow) Entry();
    if (entry == nullptr) return nullptr;
    entry->kind = kind;
    entry->manualReset = manualReset != FALSE;
    entry->kernel = kind == Kind::kEvent
                        ? ::CreateEventW(nullptr, manualReset, initialState, nullptr)
                        : CreateKernelTimer(manualReset);
    if (entry->kernel == nullptr) {
        delete entry;
        return nullptr;
    }
    HANDLE handle;
    {
        ExclusiveLock lock(table);
        handle = InsertLocked(table, entry);
    }
    if (handle == nullptr) Dispose(entry);
    return handle;
}

}  // namespace

uintptr_t _beginthreadex(void* /*security*/, unsigned stack_size, ThreadStartRoutine start,
                         void* argument, unsigned init_flags, unsigned* thread_id) {
    if (start == nullptr) return 0;
    Table& table = TheTable();
    auto* entry = new (std::nothrow) Entry();
    auto* shared = new (std::nothrow) ThreadStart();
    if (entry == nullptr || shared == nullptr) {
        delete entry;
        delete shared;
        return 0;
    }
    shared->start = start;
    shared->argument = argument;
    {
        ExclusiveLock lock(table);
        if (table.refuseThread > 0 && --table.refuseThread == 0) {
            delete entry;
            delete shared;
            return 0;
        }
        ++table.liveThreads;
    }
    // Always created suspended, so that the entry exists before it runs.
    unsigned id = 0;
    const uintptr_t kernel =
        ::_beginthreadex(nullptr, stack_size, &ThreadMain, shared, CREATE_SUSPENDED, &id);
    if (kernel == 0) {
        --table.liveThreads;
        delete entry;
        delete shared;
        return 0;
    }
    entry->kind = Kind::kThread;
    entry->kernel = reinterpret_cast<HANDLE>(kernel);
    entry->thread = shared;
    const bool suspended = (init_flags & CREATE_SUSPENDED) != 0;
    entry->suspended = suspended;
    HANDLE handle;
    {
        ExclusiveLock lock(table);
        handle = InsertLocked(table, entry);
    }
    if (handle == nullptr) {
        // No handle to give out: the thread ends without running.
        shared->abandoned = true;
        ::ResumeThread(entry->kernel);
        ::WaitForSingleObject(entry->kernel, INFINITE);
        Dispose(entry);
        return 0;
    }
    if (!suspended) ::ResumeThread(entry->kernel);
    if (thread_id != nullptr) *thread_id = id;
    return reinterpret_cast<uintptr_t>(handle);
}

DWORD ResumeThread(HANDLE thread) {
    Table& table = TheTable();
    ExclusiveLock lock(table);
    Entry* entry = FindLocked(table, thread, Kind::kThread);
    if (entry == nullptr) return static_cast<DWORD>(-1);
    entry->suspended = false;
    return ::ResumeThread(entry->kernel);
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state,
                    const wchar_t* name) {
    return CreateSignallable(Kind::kEvent, attributes, manual_reset, initial_state, name);
}

BOOL SetEvent(HANDLE event) {
    Table& table = TheTable();
    SharedLock lock(table);
    Entry* entry = FindLocked(table, event, Kind::kEvent);
    return entry != nullptr && ::SetEvent(entry->kernel) ? TRUE : FALSE;
}

BOOL ResetEvent(HANDLE event) {
    Table& table = TheTable();
    SharedLock lock(table);
    Entry* entry = FindLocked(table, event, Kind::kEvent);
    return entry != nullptr && ::ResetEvent(entry->kernel) ? TRUE : FALSE;
}

HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset,
                            const wchar_t* name) {
    return CreateSignallable(Kind::kTimer, attributes, manual_reset, FALSE, name);
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period,
                      PTIMERAPCROUTINE completion, void* /*completion_argument*/, BOOL /*resume*/) {
    if (due_time == nullptr || period != 0 || completion != nullptr) return FALSE;
    Table& table = TheTable();
    ExclusiveLock lock(table);
    Entry* entry = FindLocked(table, timer, Kind::kTimer);
    if (entry == nullptr) return FALSE;
    const int64_t due = due_time->QuadPart;
    entry->absolute = due >= 0;
    if (!table.manualClock) {
        entry->deadline = Deadline(due, SystemNowLocked(table));
        entry->held = false;
        entry->kernelArmed = true;
        KernelDisarm(entry);
        // An absolute due time is on the stepped clock; the kernel's is not.
        ::LARGE_INTEGER kernelDue;
        kernelDue.QuadPart = due;
        if (entry->absolute && table.systemStep != 0) {
            kernelDue.QuadPart = std::max<int64_t>(1, SaturatingAdd(due, -table.systemStep));
        }
        return ::SetWaitableTimer(entry->kernel, &kernelDue, 0, nullptr, nullptr, FALSE) ? TRUE
                                                                                         : FALSE;
    }
    entry->deadline = Deadline(due, table.manualNow);
    entry->kernelArmed = false;
    KernelDisarm(entry);
    entry->held = true;
    FireDueLocked(table);
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || wait_all) {
        return WAIT_FAILED;
    }
    Table& table = TheTable();
    Entry* entries[MAXIMUM_WAIT_OBJECTS];
    {
        ExclusiveLock lock(table);
        for (DWORD i = 0; i < count; ++i) {
            entries[i] = FindLocked(table, handles[i]);
            if (entries[i] == nullptr) return WAIT_FAILED;
        }
        for (DWORD i = 0; i < count; ++i) ++entries[i]->waiters;
    }
    // The kernel waits on each object once; the lowest index of an object
    // is the one reported.
    HANDLE kernel[MAXIMUM_WAIT_OBJECTS];
    DWORD firstIndex[MAXIMUM_WAIT_OBJECTS];
    DWORD unique = 0;
    for (DWORD i = 0; i < count; ++i) {
        bool seen = false;
        for (DWORD j = 0; j < unique && !seen; ++j) seen = kernel[j] == entries[i]->kernel;
        if (!seen) {
            kernel[unique] = entries[i]->kernel;
            firstIndex[unique] = i;
            ++unique;
        }
    }
    DWORD woken = ::WaitForMultipleObjects(unique, kernel, FALSE, 0);
    if (woken == WAIT_TIMEOUT && timeout_ms != 0) {
        ++table.waitingThreads;
        woken = ::WaitForMultipleObjects(unique, kernel, FALSE, timeout_ms);
        --table.waitingThreads;
    }
    EndUses(table, entries, count);
    if (woken >= WAIT_OBJECT_0 && woken < WAIT_OBJECT_0 + unique) {
        return WAIT_OBJECT_0 + firstIndex[woken - WAIT_OBJECT_0];
    }
    return woken == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
    return WaitForMultipleObjects(1, &handle, FALSE, timeout_ms);
}

BOOL CloseHandle(HANDLE handle) {
    Table& table = TheTable();
    Entry* entry;
    bool abandon = false;
    bool waitForEnd = false;
    bool disposeNow = false;
    {
        ExclusiveLock lock(table);
        entry = FindLocked(table, handle);
        if (entry == nullptr) return FALSE;
        entry->closed = true;
        --table.liveHandles;
        if (entry->kind == Kind::kThread) {
            abandon = entry->suspended;
            entry->suspended = false;
            if (abandon) entry->thread->abandoned = true;
            waitForEnd = abandon || entry->thread->returned.load();
        }
        if (waitForEnd) {
            ++entry->waiters;  // keeps the kernel handle until the thread has ended
        } else if (entry->waiters == 0) {
            table.entries.erase(reinterpret_cast<uintptr_t>(handle));
            disposeNow = true;
        }
    }
    if (abandon) ::ResumeThread(entry->kernel);
    if (waitForEnd) {
        ::WaitForSingleObject(entry->kernel, INFINITE);
        EndUses(table, &entry, 1);
    } else if (disposeNow) {
        Dispose(entry);
    }
    return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* out) {
    if (out == nullptr) return;
    Table& table = TheTable();
    bool manual;
    int64_t now = 0;
    int64_t step = 0;
    {
        SharedLock lock(table);
        manual = table.manualClock;
        now = table.manualNow;
        step = table.systemStep;
    }
    if (!manual) now = SaturatingAdd(KernelSystemTime(), step);
    out->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(now));
    out->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(now) >> 32);
}

void Sleep(DWORD milliseconds) {
    ::Sleep(milliseconds);
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    if (module != nullptr) ::DisableThreadLibraryCalls(module);
    return TRUE;
}

namespace testing {

void RefuseNextThreadCreation() {
    RefuseNthThreadCreation(1);
}

void RefuseNthThreadCreation(int nth) {
    Table& table = TheTable();
    ExclusiveLock lock(table);
    table.refuseThread = nth > 0 ? nth : 0;
}

void RefuseNextEventCreation() {
    RefuseNthEventCreation(1);
}

void RefuseNthEventCreation(int nth) {
    Table& table = TheTable();
    ExclusiveLock lock(table);
    table.refuseEvent = nth > 0 ? nth : 0;
}

void RefuseNextTimerCreation() {
    RefuseNthTimerCreation(1);
}

void RefuseNthTimerCreation(int nth) {
    Table& table = TheTable();
    ExclusiveLock lock(table);
    table.refuseTimer = nth > 0 ? nth : 0;
}

bool RefusalsPending() {
    Table& table = TheTable();
    ExclusiveLock lock(table);
    return table.refuseThread > 0 || table.refuseEvent > 0 || table.refuseTimer > 0;
}

void CancelRefusals() {
    Table& table = TheTable();
    ExclusiveLock lock(table);
    table.refuseThread = table.refuseEvent = table.refuseTimer = 0;
}

void UseManualClock(int64_t start_filetime) {
    Table& table = TheTable();
    ExclusiveLock lock(table);
    if (!table.manualClock) {
        // Deadlines that the system clock has not reached move to the layer.
        const int64_t now = SystemNowLocked(table);
        for (const auto& item : table.entries) {
            Entry* timer = item.second;
            if (timer->kind == Kind::kTimer && timer->kernelArmed && timer->deadline > now) {
                KernelDisarm(timer);
                timer->kernelArmed = false;
                timer->held = true;
            }
        }
        table.manualClock = true;
    }
    table.manualNow = start_filetime;
    FireDueLocked(table);
}

void AdvanceManualClock(int64_t delta_100ns) {
    Table& table = TheTable();
    ExclusiveLock lock(table);
    if (!table.manualClock) return;
    table.manualNow = SaturatingAdd(table.manualNow, delta_100ns);
    FireDueLocked(table);
}

void UseSystemClock() {
    Table& table = TheTable();
    ExclusiveLock lock(table);
    if (!table.manualClock) return;
    table.manualClock = false;
    for (const auto& item : table.entries) {
        Entry* timer = item.second;
        if (timer->kind == Kind::kTimer && timer->held) {
            KernelArmAt(timer, SaturatingAdd(timer->deadline, -table.systemStep));
            timer->held = false;
            timer->kernelArmed = true;
        }
    }
}

void StepSystemClock(int64_t delta_100ns) {
    Table& table = TheTable();
    ExclusiveLock lock(table);
    const int64_t before = SystemNowLocked(table);
    table.systemStep = SaturatingAdd(table.systemStep, delta_100ns);
    if (table.manualClock) return;
    // Absolute deadlines that had not come follow the step; the kernel
    // signals those that it has passed at once and wakes their waiters.
    for (const auto& item : table.entries) {
        Entry* timer = item.second;
        if (timer->kind == Kind::kTimer && timer->kernelArmed && timer->absolute &&
            timer->deadline > before) {
            KernelArmAt(timer, SaturatingAdd(timer->deadline, -table.systemStep));
        }
    }
}

uint32_t LiveHandles() {
    return TheTable().liveHandles.load();
}

uint32_t LiveThreads() {
    return TheTable().liveThreads.load();
}

uint32_t WaitingThreads() {
    return TheTable().waitingThreads.load();
}

}  // namespace testing

}  // namespace platform
