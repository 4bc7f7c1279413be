// The platform layer on POSIX: threads, events and waitable timers as kernel
// objects behind a handle table, waits on one condition variable or, with
// timers, in ppoll on the timers' descriptors, and the layer's one clock.
//
// Design. One process-wide Kernel holds a mutex (kernelLock), a condition
// variable (changed) and the handle table. Every change that can satisfy a
// wait (SetEvent, a thread ending, arming a timer, moving the manual clock,
// resuming or abandoning a thread) happens under kernelLock and wakes all
// waiters; each waiter re-evaluates its own objects. The one exception is
// arming a timer on the system clock: each timer has a timerfd, which
// carries its deadline, and a wait with timers sleeps in ppoll on their
// descriptors and a wake descriptor of its own (see Changes), so that
// arming sets the descriptor and wakes nobody. Objects are reference
// counted: the handle table holds one reference per open handle, a waiting
// thread holds references to its objects for the length of the wait, and a
// started thread holds a reference to its own object until its function has
// returned. Timers are evaluated lazily against the clock whenever they are
// looked at, so there is no timer thread: a waiter wakes when a descriptor
// fires, when its time-out passes or when something changes (on the
// condition variable: at the earliest deadline among its timers) and looks
// again; a simulated step of the clock sets the descriptors anew on its
// next look. A timer has no descriptor where the system gives none (out of
// descriptors) and in the build made for the tests of that way
// (BROKER_POSIX_CONDVAR_TIMERS); a wait with such a timer, or by a thread
// without a wake descriptor, or under the manual clock, sleeps on the
// condition variable, and arming any timer it waits on wakes it.
//
// Timer precision. A descriptor's deadline, and the sleep until a deadline
// on the condition variable, are absolute on the wall clock, so the kernel
// moves them with every step of the system clock: a step forward past the
// deadline wakes the waiter at once, a step back lets it sleep on. A
// descriptor fires at its deadline; on the condition variable the thread
// sleeps with a timer slack of 1 ns instead of the system's default 50 us,
// so that it wakes within microseconds of the deadline; a thread the layer
// did not start gets its own slack back once the wait returns. Tests
// simulate a step of the system clock with
// platform::testing::StepSystemClock, which moves the layer's reading of
// the wall clock and wakes every waiter as a real step does.
//
// Handles encode a slot index and that slot's generation; a slot's
// generation changes when its handle is closed, so a stale or forged handle
// finds no object and is rejected without being dereferenced. Freed slots are
// reused only once enough of them have piled up, so that a closed handle's
// value does not come back soon.
//
// Threads. _beginthreadex starts the POSIX thread at once; a thread created
// suspended parks before its function until ResumeThread. Closing the handle
// of a thread that was never resumed abandons it: it ends without running
// its function, and CloseHandle joins it. Closing the handle of an ended
// thread joins it as well, so that once a thread's handle has been waited on
// and closed, none of the thread's instructions remain to run (the layer may
// live in a library that is unloaded next). Closing the handle of a running
// thread detaches it; it finishes on its own and its resources go with it.
//
// Closing a handle while another thread waits on it: the waiter keeps its
// reference and goes on waiting on the still-alive object. A timer still
// fires and a thread still ends; an event can no longer be set by anyone.
//
// Lock order: kernelLock is the only lock of the layer and is never held
// while a thread's function runs or while joining a thread.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/mutex_lock.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "platform/thread_annotations.h"
#include "platform/time_slice.h"
#include "platform/unique_lock.h"

namespace platform {

namespace {

using FileTimeUnits = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

#if defined(BROKER_POSIX_CONDVAR_TIMERS)
// The build whose timers have no descriptors (their waits are the condition
// variable's alone), for the tests of that way.
constexpr bool kTimerDescriptors = false;
#else
constexpr bool kTimerDescriptors = true;
#endif

// 1 January 1970 as a file time.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
// A waiter sleeps at most this long for a timer deadline before it looks
// again (keeps the conversion to the clock's nanoseconds in range).
constexpr int64_t kLongestTimerSleep = 3600LL * 10000000LL;

enum class ObjectType : uint8_t { kThread, kEvent, kTimer };

enum class ThreadState : uint8_t {
    kStarting,   // the POSIX thread exists, its handle is not issued yet
    kSuspended,  // waits for ResumeThread
    kRunning,    // its function runs (or is about to)
    kAbandoned,  // closed while suspended: ends without running its function
    kEnded,      // done; the handle is signalled
};

// One kernel object. The kind and the reset mode are set at creation and
// never change; the rest is guarded by kernelLock.
struct KernelObject {
    KernelObject(ObjectType t, bool manual) : type(t), manualReset(manual) {}

    const ObjectType type;
    const bool manualReset;  // events and timers

    bool signalled = false;  // events and timers; guarded by kernelLock
    bool armed = false;      // timers: a deadline is pending; guarded by kernelLock
    int64_t dueTime = 0;     // timers: file time on the layer clock; guarded by kernelLock

    ThreadState threadState = ThreadState::kStarting;  // guarded by kernelLock
    pthread_t osThread{};                              // guarded by kernelLock
    // Set before the POSIX thread starts and only read by it afterwards.
    ThreadStartRoutine start = nullptr;
    void* argument = nullptr;
};

using ObjectRef = std::shared_ptr<KernelObject>;

struct Slot {
    uintptr_t generation = 1;
    ObjectRef object;  // null while the slot is free
};

constexpr unsigned kIndexBits = 16;
constexpr uintptr_t kIndexMask = (uintptr_t{1} << kIndexBits) - 1;
// The low bits hold index + 1, from 1 up to 0xFFFE: never 0, and never all
// ones, so no handle is null or equals (HANDLE)-1.
constexpr size_t kMaxSlots = kIndexMask - 1;
constexpr uintptr_t kGenerationLimit = std::numeric_limits<uintptr_t>::max() >> kIndexBits;
// Freed slots wait in line until this many have piled up.
constexpr size_t kFreeSlotsBeforeReuse = 1024;

// Timers on timerfd: a waiter whose objects include timers on the system
// clock, each with its descriptor, sleeps in ppoll on those descriptors and a
// wake descriptor of its own (an eventfd), so that arming a timer re-arms its
// descriptor and wakes no one. Every other change wakes the condition
// variable's waiters and writes the wake descriptor of every polling waiter.
// A timer without a descriptor (the build without them, or none to be had)
// is waited on as before timerfd: the waiter sleeps on the condition variable
// until its deadline, and arming it wakes its waiters.
class Changes {
  public:
    // With kernelLock held, as every call of this class.
    void notify_all() {
        condition_.notify_all();
        const uint64_t one = 1;
        for (int fd : pollers_) (void)!write(fd, &one, sizeof(one));
    }
    template <class Lock, class Predicate>
    void wait(Lock& lock, Predicate ready) {
        condition_.wait(lock, ready);
    }
    template <class Lock>
    void wait(Lock& lock) {
        condition_.wait(lock);
    }
    template <class Lock, class TimePoint>
    void wait_until(Lock& lock, const TimePoint& at) {
        condition_.wait_until(lock, at);
    }
    void AddPoller(int fd) { pollers_.push_back(fd); }
    void RemovePoller(int fd) {
        for (size_t i = 0; i < pollers_.size(); ++i) {
            if (pollers_[i] == fd) {
                pollers_[i] = pollers_.back();
                pollers_.pop_back();
                return;
            }
        }
    }

  private:
    std::condition_variable condition_;
    std::vector<int> pollers_;  // wake descriptors of the polling waiters; under kernelLock
};

class Kernel {
  public:
    platform::Mutex kernelLock;
    // Notified (all) on every change that may satisfy a wait.
    Changes changed;

    // Current time on the layer clock.
    int64_t NowLocked() const BROKER_REQUIRES(kernelLock) {
        return manualClock ? manualNow : SaturatingAddSigned(WallFileTime(), wallStep);
    }

    static int64_t SaturatingAddSigned(int64_t base, int64_t delta) {
        if (delta > 0 && base > std::numeric_limits<int64_t>::max() - delta) {
            return std::numeric_limits<int64_t>::max();
        }
        if (delta < 0 && base < std::numeric_limits<int64_t>::min() - delta) {
            return std::numeric_limits<int64_t>::min();
        }
        return base + delta;
    }

    static int64_t WallFileTime() {
        auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration_cast<FileTimeUnits>(sinceEpoch).count() + kUnixEpochAsFileTime;
    }

    // Issues a handle for `object`; null when the table is full. May throw
    // std::bad_alloc.
    HANDLE InsertLocked(ObjectRef object) BROKER_REQUIRES(kernelLock) {
        size_t index;
        if (!freeSlots_.empty() &&
            (freeSlots_.size() > kFreeSlotsBeforeReuse || slots_.size() >= kMaxSlots)) {
            index = freeSlots_.front();
            freeSlots_.pop_front();
        } else if (slots_.size() < kMaxSlots) {
            slots_.emplace_back();
            index = slots_.size() - 1;
        } else {
            return nullptr;
        }
        Slot& slot = slots_[index];
        slot.object = std::move(object);
        ++liveHandles;
        return reinterpret_cast<HANDLE>((slot.generation << kIndexBits) | (index + 1));
    }

    // The object behind an open handle of the given type, or null.
    KernelObject* FindLocked(HANDLE handle, ObjectType type) BROKER_REQUIRES(kernelLock) {
        Slot* slot = SlotOfLocked(handle);
        if (slot == nullptr || slot->object->type != type) return nullptr;
        return slot->object.get();
    }

    // A reference to the object behind an open handle of any type, or null.
    ObjectRef ReferenceLocked(HANDLE handle) BROKER_REQUIRES(kernelLock) {
        Slot* slot = SlotOfLocked(handle);
        return slot == nullptr ? ObjectRef() : slot->object;
    }

    // Closes the handle and returns the table's reference, or null for a bad
    // handle. May throw std::bad_alloc, before any change.
    ObjectRef RemoveLocked(HANDLE handle) BROKER_REQUIRES(kernelLock) {
        Slot* slot = SlotOfLocked(handle);
        if (slot == nullptr) return ObjectRef();
        size_t index = static_cast<size_t>(slot - slots_.data());
        freeSlots_.push_back(static_cast<uint32_t>(index));
        ObjectRef object = std::move(slot->object);
        slot->object.reset();
        slot->generation = slot->generation >= kGenerationLimit ? 1 : slot->generation + 1;
        --liveHandles;
        return object;
    }

    bool manualClock BROKER_GUARDED_BY(kernelLock) = false;
    int64_t manualNow BROKER_GUARDED_BY(kernelLock) = 0;
    // Sum of the simulated steps of the system clock (StepSystemClock), in
    // file-time units; 0 outside tests.
    int64_t wallStep BROKER_GUARDED_BY(kernelLock) = 0;
    // True while the clock is the plain system clock: no manual clock and no
    // simulated step. Written under kernelLock with the two above (see
    // UpdatePlainClockLocked); read without it, so that reading the system
    // time takes no lock outside tests.
    std::atomic<bool> plainClock{true};
    void UpdatePlainClockLocked() BROKER_REQUIRES(kernelLock) {
        plainClock.store(!manualClock && wallStep == 0, std::memory_order_release);
    }

    int refuseThread BROKER_GUARDED_BY(kernelLock) = 0;  // nth next creation refused (0: none)
    int refuseEvent BROKER_GUARDED_BY(kernelLock) = 0;   // nth next creation refused (0: none)
    int refuseTimer BROKER_GUARDED_BY(kernelLock) = 0;   // nth next creation refused (0: none)

    uint32_t liveHandles BROKER_GUARDED_BY(kernelLock) = 0;
    uint32_t liveThreads BROKER_GUARDED_BY(kernelLock) = 0;
    uint32_t waitingThreads BROKER_GUARDED_BY(kernelLock) = 0;
    unsigned lastThreadId BROKER_GUARDED_BY(kernelLock) = 0;

  private:
    Slot* SlotOfLocked(HANDLE handle) BROKER_REQUIRES(kernelLock) {
        uintptr_t value = reinterpret_cast<uintptr_t>(handle);
        uintptr_t low = value & kIndexMask;
        if (low == 0 || low > slots_.size()) return nullptr;
        Slot& slot = slots_[low - 1];
        if (!slot.object || slot.generation != (value >> kIndexBits)) return nullptr;
        return &slot;
    }

    std::vector<Slot> slots_ BROKER_GUARDED_BY(kernelLock);
    std::deque<uint32_t> freeSlots_ BROKER_GUARDED_BY(kernelLock);  // oldest first
};

// The kernel, made on first use. It is freed when the layer is unloaded (or
// the process ends) with no handle open and no thread alive; while anything
// may still use it, it is kept, so that a thread still running during the
// teardown of static objects never meets a freed kernel.
std::atomic<Kernel*> g_kernel{nullptr};

Kernel& TheKernel() {
    static Kernel* const kernel = [] {
        Kernel* made = new Kernel;
        g_kernel.store(made, std::memory_order_release);
        return made;
    }();
    return *kernel;
}

struct KernelReaper {
    ~KernelReaper() {
        Kernel* kernel = g_kernel.load(std::memory_order_acquire);
        if (kernel == nullptr) return;
        {
            platform::MutexLock lock(kernel->kernelLock);
            if (kernel->liveHandles != 0 || kernel->liveThreads != 0) return;
        }
        g_kernel.store(nullptr, std::memory_order_release);
        delete kernel;
    }
};
KernelReaper g_kernelReaper;

// Fires the timer if its deadline has come. Caller holds kernelLock.
void RefreshTimerLocked(KernelObject& timer, int64_t now) {
    if (timer.armed && now >= timer.dueTime) {
        timer.armed = false;
        timer.signalled = true;
    }
}

bool IsSignalledLocked(KernelObject& object, int64_t now) {
    switch (object.type) {
        case ObjectType::kThread:
            return object.threadState == ThreadState::kEnded;
        case ObjectType::kTimer:
            RefreshTimerLocked(object, now);
            return object.signalled;
        case ObjectType::kEvent:
            return object.signalled;
    }
    return false;
}

int64_t SaturatingAdd(int64_t base, int64_t nonNegative) {
    if (base > 0 && nonNegative > std::numeric_limits<int64_t>::max() - base) {
        return std::numeric_limits<int64_t>::max();
    }
    return base + nonNegative;
}

// Whether this thread already sleeps with the least timer slack: the
// threads the layer starts do so for their whole life.
thread_local bool t_leastTimerSlack = false;

// Timer slack of 1 ns (0 would mean the default) for the length of one sleep
// until a timer deadline; a thread's own slack comes back afterwards.
class LeastTimerSlack {
  public:
    LeastTimerSlack() {
        if (t_leastTimerSlack) return;
        const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        if (previous > 1 && prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0) previous_ = previous;
    }
    ~LeastTimerSlack() {
        if (previous_ > 0)
            (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
    }
    LeastTimerSlack(const LeastTimerSlack&) = delete;
    LeastTimerSlack& operator=(const LeastTimerSlack&) = delete;

  private:
    int previous_ = 0;  // the slack to restore; 0: nothing to restore
};

// The function every layer thread runs: parks while suspended, runs the
// thread's function unless the thread was abandoned, then signals its end.
void* ThreadMain(void* raw) {
    // Threads of the layer wait on timers; they keep the least slack, and
    // take short turns so that their wake-ups do not wait behind busy
    // threads (time_slice.h).
    if (prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0) t_leastTimerSlack = true;
    (void)platform::RequestShortTimeSlices();
    ObjectRef self;
    {
        std::unique_ptr<ObjectRef> holder(static_cast<ObjectRef*>(raw));
        self = std::move(*holder);
    }
    Kernel& kernel = TheKernel();
    bool run;
    {
        platform::UniqueLock lock(kernel.kernelLock);
        kernel.changed.wait(lock.native(), [&] {
            return self->threadState != ThreadState::kStarting &&
                   self->threadState != ThreadState::kSuspended;
        });
        run = self->threadState == ThreadState::kRunning;
    }
    if (run) self->start(self->argument);
    {
        platform::MutexLock lock(kernel.kernelLock);
        self->threadState = ThreadState::kEnded;
        --kernel.liveThreads;
        kernel.changed.notify_all();
    }
    return nullptr;
}

HANDLE CreateSignallable(ObjectType type, bool manualReset, bool initialState) {
    try {
        auto object = std::make_shared<KernelObject>(type, manualReset);
        object->signalled = initialState;
        Kernel& kernel = TheKernel();
        platform::MutexLock lock(kernel.kernelLock);
        int& refuse = type == ObjectType::kEvent ? kernel.refuseEvent : kernel.refuseTimer;
        if (refuse > 0 && --refuse == 0) return nullptr;
        return kernel.InsertLocked(std::move(object));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Sets or clears an event. FALSE for a bad handle.
BOOL SetEventState(HANDLE event, bool signalled) {
    try {
        Kernel& kernel = TheKernel();
        platform::MutexLock lock(kernel.kernelLock);
        KernelObject* object = kernel.FindLocked(event, ObjectType::kEvent);
        if (object == nullptr) return FALSE;
        object->signalled = signalled;
        if (signalled) kernel.changed.notify_all();
        return TRUE;
    } catch (const std::exception&) {
        return FALSE;
    }
}

// Keeps Kernel::waitingThreads right for the length of a blocking wait.
class WaitingScope {
  public:
    explicit WaitingScope(Kernel& kernel) : kernel_(kernel) {}
    ~WaitingScope() {
        if (counted_) --kernel_.waitingThreads;
    }
    // With kernelLock held (the waiter's lock, which the analysis does not
    // tie to kernel_).
    void Count() BROKER_NO_THREAD_SAFETY_ANALYSIS {
        if (!counted_) ++kernel_.waitingThreads;
        counted_ = true;
    }

    WaitingScope(const WaitingScope&) = delete;
    WaitingScope& operator=(const WaitingScope&) = delete;

  private:
    Kernel& kernel_;
    bool counted_ = false;  // only touched with kernelLock held
};

}  // namespace

uintptr_t _beginthreadex(void* /*security*/, unsigned stack_size, ThreadStartRoutine start,
                         void* argument, unsigned init_flags, unsigned* thread_id) {
    if (start == nullptr) return 0;
    try {
        Kernel& kernel = TheKernel();
        auto object = std::make_shared<KernelObject>(ObjectType::kThread, true);
        object->start = start;
        object->argument = argument;
        auto holder = std::make_unique<ObjectRef>(object);
        {
            platform::MutexLock lock(kernel.kernelLock);
            if (kernel.refuseThread > 0 && --kernel.refuseThread == 0) return 0;
            ++kernel.liveThreads;
        }

        pthread_attr_t attributes;
        bool haveAttributes = pthread_attr_init(&attributes) == 0;
        if (haveAttributes && stack_size != 0) {
            const size_t smallest = static_cast<size_t>(PTHREAD_STACK_MIN);
            size_t size = stack_size < smallest ? smallest : size_t{stack_size};
            // A size the system does not take leaves the default.
            (void)pthread_attr_setstacksize(&attributes, size);
        }
        pthread_t osThread;
        int rc = pthread_create(&osThread, haveAttributes ? &attributes : nullptr, ThreadMain,
                                holder.get());
        if (haveAttributes) pthread_attr_destroy(&attributes);
        if (rc != 0) {
            platform::MutexLock lock(kernel.kernelLock);
            --kernel.liveThreads;
            return 0;
        }
        holder.release();  // the new thread owns it now

        // The thread is parked in kStarting; give it a handle, then let it go.
        HANDLE handle = nullptr;
        unsigned id = 0;
        {
            platform::MutexLock lock(kernel.kernelLock);
            object->osThread = osThread;
            try {
                handle = kernel.InsertLocked(object);
            } catch (const std::exception&) {
                handle = nullptr;
            }
            if (handle != nullptr) {
                object->threadState = (init_flags & CREATE_SUSPENDED) != 0 ? ThreadState::kSuspended
                                                                           : ThreadState::kRunning;
                id = ++kernel.lastThreadId;
                if (id == 0) id = ++kernel.lastThreadId;
            } else {
                object->threadState = ThreadState::kAbandoned;
            }
            kernel.changed.notify_all();
        }
        if (handle == nullptr) {
            pthread_join(osThread, nullptr);
            return 0;
        }
        if (thread_id != nullptr) *thread_id = id;
        return reinterpret_cast<uintptr_t>(handle);
    } catch (const std::exception&) {
        return 0;
    }
}

DWORD ResumeThread(HANDLE thread) {
    try {
        Kernel& kernel = TheKernel();
        platform::MutexLock lock(kernel.kernelLock);
        KernelObject* object = kernel.FindLocked(thread, ObjectType::kThread);
        if (object == nullptr) return static_cast<DWORD>(-1);
        if (object->threadState != ThreadState::kSuspended) return 0;
        object->threadState = ThreadState::kRunning;
        kernel.changed.notify_all();
        return 1;
    } catch (const std::exception&) {
        return static_cast<DWORD>(-1);
    }
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state,
                    const wchar_t* name) {
    if (attributes != nullptr || name != nullptr) return nullptr;
    return CreateSignallable(ObjectType::kEvent, manual_reset != FALSE, initial_state != FALSE);
}

BOOL SetEvent(HANDLE event) {
    return SetEventState(event, true);
}

BOOL ResetEvent(HANDLE event) {
    return SetEventState(event, false);
}

namespace {

// A timer with its descriptor: a timerfd on the system clock, armed to the
// timer's due time whenever the timer is armed on the system clock. A timer
// without one (fd -1) is waited on by the condition variable alone.
struct TimerObject : KernelObject {
    explicit TimerObject(bool manual) : KernelObject(ObjectType::kTimer, manual) {}
    ~TimerObject() {
        if (fd >= 0) close(fd);
    }
    TimerObject(const TimerObject&) = delete;
    TimerObject& operator=(const TimerObject&) = delete;

    int fd = -1;  // set at creation, before the handle is issued
    // The descriptor's deadline was set for dueTime under this simulated
    // step; false while it may be out of date (armed under the manual clock).
    int64_t fdStep = 0;    // guarded by kernelLock
    bool fdValid = false;  // guarded by kernelLock
    // The descriptor fired and has not been emptied yet: the waiter that
    // saw it returns first and empties it before its next sleep, off the way
    // of the expiry.
    bool fdFired = false;  // guarded by kernelLock
    // Waiters asleep on the condition variable with this timer among their
    // objects (a wait that cannot poll every timer it has, or the manual
    // clock's): arming the timer wakes them, even where the descriptor
    // carries the deadline.
    int conditionSleepers = 0;  // guarded by kernelLock
};

// 1 January 2200, as seconds since 1970: the latest deadline given to a
// descriptor (later ones are not met on this clock in any case).
constexpr int64_t kLatestDescriptorSecond = 7258118400LL;

// Sets the descriptor's deadline to the timer's due time on the system clock.
void ArmDescriptorLocked(Kernel& kernel, TimerObject& timer) BROKER_REQUIRES(kernel.kernelLock) {
    const int64_t systemDue = Kernel::SaturatingAddSigned(timer.dueTime, -kernel.wallStep);
    const int64_t sinceEpoch = Kernel::SaturatingAddSigned(systemDue, -kUnixEpochAsFileTime);
    itimerspec spec{};
    if (sinceEpoch <= 0) {
        spec.it_value.tv_nsec = 1;  // passed: fires at once (0 would disarm)
    } else if (sinceEpoch / 10000000 >= kLatestDescriptorSecond) {
        spec.it_value.tv_sec = static_cast<time_t>(kLatestDescriptorSecond);
    } else {
        spec.it_value.tv_sec = static_cast<time_t>(sinceEpoch / 10000000);
        spec.it_value.tv_nsec = static_cast<long>(sinceEpoch % 10000000 * 100);
    }
    (void)timerfd_settime(timer.fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    timer.fdStep = kernel.wallStep;
    timer.fdValid = true;
    timer.fdFired = false;  // setting a descriptor empties it
}

// The calling thread's wake descriptor (an eventfd), made on first use;
// -1 when it cannot be made.
int ThreadWakeDescriptor() {
    struct Descriptor {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ~Descriptor() {
            if (fd >= 0) close(fd);
        }
    };
    static thread_local Descriptor descriptor;
    return descriptor.fd;
}

// Empties a descriptor that poll found readable (a timerfd's expiry count or
// an eventfd's counter); both are non-blocking.
void Drain(int fd) {
    uint64_t value;
    (void)!read(fd, &value, sizeof(value));
}

// Counts a waiter in the conditionSleepers of each timer it waits on, for
// the length of one sleep on the condition variable. With kernelLock held
// at both ends (the waiter's lock, which the analysis does not tie to the
// objects).
class ConditionSleep {
  public:
    ConditionSleep(const ObjectRef* objects, DWORD count) BROKER_NO_THREAD_SAFETY_ANALYSIS
        : objects_(objects),
          count_(count) {
        for (DWORD i = 0; i < count_; ++i) {
            if (objects_[i]->type == ObjectType::kTimer)
                ++static_cast<TimerObject&>(*objects_[i]).conditionSleepers;
        }
    }
    ~ConditionSleep() BROKER_NO_THREAD_SAFETY_ANALYSIS {
        for (DWORD i = 0; i < count_; ++i) {
            if (objects_[i]->type == ObjectType::kTimer)
                --static_cast<TimerObject&>(*objects_[i]).conditionSleepers;
        }
    }
    ConditionSleep(const ConditionSleep&) = delete;
    ConditionSleep& operator=(const ConditionSleep&) = delete;

  private:
    const ObjectRef* const objects_;
    const DWORD count_;
};

// One sleep of a wait on the system clock in ppoll, on the descriptors of
// its timers and this thread's wake descriptor, until a descriptor fires,
// the wake descriptor is written or the time-out passes. False, without a
// sleep, when the wait has no timer, a timer without a descriptor, or no
// wake descriptor: it sleeps on the condition variable then.
bool PollTimersLocked(Kernel& kernel, const ObjectRef* objects, DWORD count, bool bounded,
                      std::chrono::steady_clock::time_point timeoutAt,
                      platform::UniqueLock<platform::Mutex>& lock, WaitingScope& waiting)
    BROKER_REQUIRES(kernel.kernelLock) {
    pollfd polled[MAXIMUM_WAIT_OBJECTS + 1];
    TimerObject* timers[MAXIMUM_WAIT_OBJECTS];  // the timer of each polled[i] but the last
    nfds_t polledCount = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->type != ObjectType::kTimer) continue;
        TimerObject& timer = static_cast<TimerObject&>(*objects[i]);
        if (timer.fd < 0) return false;
        timers[polledCount] = &timer;
        polled[polledCount++] = {timer.fd, POLLIN, 0};
    }
    if (polledCount == 0) return false;
    const int wake = ThreadWakeDescriptor();
    if (wake < 0) return false;
    // Descriptors that fired are emptied, and those out of date (armed
    // under the manual clock, or before a simulated step, or spent) are set.
    for (nfds_t i = 0; i < polledCount; ++i) {
        TimerObject& timer = *timers[i];
        if (timer.fdFired) {
            Drain(timer.fd);
            timer.fdFired = false;
        }
        if (timer.armed && (!timer.fdValid || timer.fdStep != kernel.wallStep)) {
            ArmDescriptorLocked(kernel, timer);
        }
    }
    polled[polledCount++] = {wake, POLLIN, 0};
    timespec left{};
    if (bounded) {
        const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   timeoutAt - std::chrono::steady_clock::now())
                                   .count();
        if (remaining > 0) {
            left.tv_sec = static_cast<time_t>(remaining / 1000000000);
            left.tv_nsec = static_cast<long>(remaining % 1000000000);
        }
    }
    waiting.Count();
    kernel.changed.AddPoller(wake);
    lock.native().unlock();
    (void)ppoll(polled, polledCount, bounded ? &left : nullptr, nullptr);
    const nfds_t wakeIndex = polledCount - 1;
    if ((polled[wakeIndex].revents & POLLIN) != 0) Drain(wake);
    lock.native().lock();
    kernel.changed.RemovePoller(wake);
    // A descriptor that fired is left readable until the next sleep on it;
    // it is spent: should the system clock have been set back since, so that
    // its timer is not due yet, it is set again before that sleep.
    for (nfds_t i = 0; i < wakeIndex; ++i) {
        if ((polled[i].revents & POLLIN) != 0) {
            timers[i]->fdFired = true;
            timers[i]->fdValid = false;
        }
    }
    return true;
}

}  // namespace

HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset,
                            const wchar_t* name) {
    if (attributes != nullptr || name != nullptr) return nullptr;
    try {
        auto object = std::make_shared<TimerObject>(manual_reset != FALSE);
        Kernel& kernel = TheKernel();
        platform::MutexLock lock(kernel.kernelLock);
        if (kernel.refuseTimer > 0 && --kernel.refuseTimer == 0) return nullptr;
        // A timer the system gives no descriptor (out of descriptors, say)
        // is still a timer: its waiters sleep to its deadline.
        if (kTimerDescriptors)
            object->fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        return kernel.InsertLocked(std::move(object));
    } catch (const std::exception&) {
        return nullptr;
    }
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period,
                      PTIMERAPCROUTINE completion, void* /*completion_argument*/, BOOL /*resume*/) {
    if (due_time == nullptr || period != 0 || completion != nullptr) return FALSE;
    try {
        Kernel& kernel = TheKernel();
        platform::MutexLock lock(kernel.kernelLock);
        KernelObject* object = kernel.FindLocked(timer, ObjectType::kTimer);
        if (object == nullptr) return FALSE;
        int64_t due = due_time->QuadPart;
        if (due < 0) {
            int64_t delay = due == std::numeric_limits<int64_t>::min()
                                ? std::numeric_limits<int64_t>::max()
                                : -due;
            due = SaturatingAdd(kernel.NowLocked(), delay);
        }
        object->dueTime = due;
        object->armed = true;
        object->signalled = false;
        TimerObject& withDescriptor = static_cast<TimerObject&>(*object);
        if (withDescriptor.fd >= 0) {
            if (!kernel.manualClock) {
                // On the system clock the descriptor carries the deadline:
                // the waiters that poll it sleep on, and only those asleep
                // on the condition variable need waking.
                ArmDescriptorLocked(kernel, withDescriptor);
                if (withDescriptor.conditionSleepers == 0) return TRUE;
            } else {
                withDescriptor.fdValid = false;
            }
        }
        kernel.changed.notify_all();
        return TRUE;
    } catch (const std::exception&) {
        return FALSE;
    }
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || wait_all != FALSE) {
        return WAIT_FAILED;
    }
    using SteadyClock = std::chrono::steady_clock;
    try {
        Kernel& kernel = TheKernel();
        const bool bounded = timeout_ms != INFINITE;
        const SteadyClock::time_point timeoutAt =
            bounded ? SteadyClock::now() + std::chrono::milliseconds(timeout_ms)
                    : SteadyClock::time_point::max();
        // Declared before the lock so that the references are dropped after
        // it has been released.
        ObjectRef objects[MAXIMUM_WAIT_OBJECTS];
        platform::UniqueLock lock(kernel.kernelLock);
        for (DWORD i = 0; i < count; ++i) {
            objects[i] = kernel.ReferenceLocked(handles[i]);
            if (!objects[i]) return WAIT_FAILED;
        }
        WaitingScope waiting(kernel);
        for (;;) {
            const int64_t now = kernel.NowLocked();
            for (DWORD i = 0; i < count; ++i) {
                KernelObject& object = *objects[i];
                if (IsSignalledLocked(object, now)) {
                    if (object.type != ObjectType::kThread && !object.manualReset) {
                        object.signalled = false;
                    }
                    return WAIT_OBJECT_0 + i;
                }
            }
            if (bounded && (timeout_ms == 0 || SteadyClock::now() >= timeoutAt)) {
                return WAIT_TIMEOUT;
            }

            // On the system clock a wait whose timers all have descriptors
            // sleeps in ppoll on them and this thread's wake descriptor (see
            // Changes); any other wait sleeps on the condition variable.
            if (!kernel.manualClock &&
                PollTimersLocked(kernel, objects, count, bounded, timeoutAt, lock, waiting)) {
                continue;
            }
            // On the system clock, sleep no longer than the earliest deadline
            // of the timers waited on; the manual clock wakes waiters itself.
            int64_t earliestDue = std::numeric_limits<int64_t>::max();
            if (!kernel.manualClock) {
                for (DWORD i = 0; i < count; ++i) {
                    const KernelObject& object = *objects[i];
                    if (object.type == ObjectType::kTimer && object.armed &&
                        object.dueTime < earliestDue) {
                        earliestDue = object.dueTime;
                    }
                }
            }

            waiting.Count();
            ConditionSleep sleeping(objects, count);
            if (earliestDue != std::numeric_limits<int64_t>::max()) {
                // earliestDue > now here, so the difference does not overflow.
                int64_t untilDue = earliestDue - now;
                if (untilDue > kLongestTimerSleep) untilDue = kLongestTimerSleep;
                auto sleep =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(FileTimeUnits(untilDue));
                if (!bounded || SteadyClock::now() + sleep < timeoutAt) {
                    // An absolute wait on the wall clock follows a clock
                    // step. The deadline is taken back to the system's own
                    // reading (without simulated steps).
                    const int64_t systemNow = now - kernel.wallStep;
                    auto wallDue = std::chrono::system_clock::time_point(
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            FileTimeUnits(systemNow - kUnixEpochAsFileTime + untilDue)));
                    LeastTimerSlack slack;
                    kernel.changed.wait_until(lock.native(), wallDue);
                    continue;
                }
            }
            if (bounded) {
                kernel.changed.wait_until(lock.native(), timeoutAt);
            } else {
                kernel.changed.wait(lock.native());
            }
        }
    } catch (const std::exception&) {
        return WAIT_FAILED;
    }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
    return WaitForMultipleObjects(1, &handle, FALSE, timeout_ms);
}

BOOL CloseHandle(HANDLE handle) {
    try {
        Kernel& kernel = TheKernel();
        ObjectRef object;
        bool join = false;
        bool detach = false;
        pthread_t osThread{};
        {
            platform::MutexLock lock(kernel.kernelLock);
            object = kernel.RemoveLocked(handle);
            if (!object) return FALSE;
            if (object->type == ObjectType::kThread) {
                osThread = object->osThread;
                if (object->threadState == ThreadState::kSuspended) {
                    object->threadState = ThreadState::kAbandoned;
                    kernel.changed.notify_all();
                }
                join = object->threadState == ThreadState::kAbandoned ||
                       object->threadState == ThreadState::kEnded;
                detach = !join;
            }
        }
        if (join) pthread_join(osThread, nullptr);
        if (detach) pthread_detach(osThread);
        return TRUE;
    } catch (const std::exception&) {
        return FALSE;
    }
}

void GetSystemTimeAsFileTime(FILETIME* out) {
    if (out == nullptr) return;
    int64_t now;
    try {
        Kernel& kernel = TheKernel();
        // A clock change that races this read is seen or not, as if the read
        // had come just after or just before it.
        if (kernel.plainClock.load(std::memory_order_acquire)) {
            now = Kernel::WallFileTime();
        } else {
            platform::MutexLock lock(kernel.kernelLock);
            now = kernel.NowLocked();
        }
    } catch (const std::exception&) {
        now = Kernel::WallFileTime();
    }
    uint64_t bits = static_cast<uint64_t>(now);
    out->dwLowDateTime = static_cast<DWORD>(bits & 0xFFFFFFFFu);
    out->dwHighDateTime = static_cast<DWORD>(bits >> 32);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

BOOL DisableThreadLibraryCalls(HMODULE /*module*/) {
    return TRUE;
}

namespace testing {

void RefuseNextThreadCreation() {
    RefuseNthThreadCreation(1);
}

void RefuseNthThreadCreation(int nth) {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    kernel.refuseThread = nth > 0 ? nth : 0;
}

void RefuseNextEventCreation() {
    RefuseNthEventCreation(1);
}

void RefuseNthEventCreation(int nth) {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    kernel.refuseEvent = nth > 0 ? nth : 0;
}

void RefuseNextTimerCreation() {
    RefuseNthTimerCreation(1);
}

void RefuseNthTimerCreation(int nth) {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    kernel.refuseTimer = nth > 0 ? nth : 0;
}

bool RefusalsPending() {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    return kernel.refuseThread > 0 || kernel.refuseEvent > 0 || kernel.refuseTimer > 0;
}

void CancelRefusals() {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    kernel.refuseThread = kernel.refuseEvent = kernel.refuseTimer = 0;
}

void UseManualClock(int64_t start_filetime) {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    kernel.manualClock = true;
    kernel.manualNow = start_filetime;
    kernel.UpdatePlainClockLocked();
    kernel.changed.notify_all();
}

void AdvanceManualClock(int64_t delta_100ns) {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    if (!kernel.manualClock) return;
    if (delta_100ns >= 0) {
        kernel.manualNow = SaturatingAdd(kernel.manualNow, delta_100ns);
    } else if (kernel.manualNow < std::numeric_limits<int64_t>::min() - delta_100ns) {
        kernel.manualNow = std::numeric_limits<int64_t>::min();
    } else {
        kernel.manualNow += delta_100ns;
    }
    kernel.changed.notify_all();
}

void StepSystemClock(int64_t delta_100ns) {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    kernel.wallStep = Kernel::SaturatingAddSigned(kernel.wallStep, delta_100ns);
    kernel.UpdatePlainClockLocked();
    kernel.changed.notify_all();
}

void UseSystemClock() {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    kernel.manualClock = false;
    kernel.UpdatePlainClockLocked();
    kernel.changed.notify_all();
}

uint32_t LiveHandles() {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    return kernel.liveHandles;
}

uint32_t LiveThreads() {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    return kernel.liveThreads;
}

uint32_t WaitingThreads() {
    Kernel& kernel = TheKernel();
    platform::MutexLock lock(kernel.kernelLock);
    return kernel.waitingThreads;
}

}  // namespace testing
}  // namespace platform
