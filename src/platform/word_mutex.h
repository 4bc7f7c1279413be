// WordMutex: an exclusive lock of one 32-bit word (on Windows the slim
// reader/writer lock, a pointer), for locks that exist by the thousand, such
// as one per slot of a table, where a std::mutex (40 bytes on Linux) would be
// most of the slot.
//
// On Linux it is a three-state futex lock: 0 free, 1 held, 2 held with
// possible sleepers. lock() takes a free lock with one compare-exchange and
// otherwise marks the word 2 and sleeps in FUTEX_WAIT until the word changes;
// unlock() sets 0 and wakes one sleeper when the word was 2. No spinning
// beyond the one compare-exchange. Elsewhere (neither Linux nor Windows) a
// compare-exchange that yields the processor between tries.
//
// Any thread may lock and unlock it (the thread that locked unlocks); not
// recursive; no fairness. Header only, so that libraries which do not link
// the platform layer (the message library) may use it. Its users are checked
// by the thread safety analysis like those of platform::Mutex, and lock with
// the same guards (platform::MutexLock).
#ifndef PLATFORM_WORD_MUTEX_H_
#define PLATFORM_WORD_MUTEX_H_

#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#else
#include <atomic>
#include <thread>
#endif

#include "platform/thread_annotations.h"

namespace platform {

class BROKER_CAPABILITY("mutex") WordMutex {
  public:
    WordMutex() = default;
    WordMutex(const WordMutex&) = delete;
    WordMutex& operator=(const WordMutex&) = delete;

#if defined(_WIN32)
    void lock() BROKER_ACQUIRE() {
        AcquireSRWLockExclusive(&lock_);
    }
    bool try_lock() BROKER_TRY_ACQUIRE(true) {
        return TryAcquireSRWLockExclusive(&lock_) != 0;
    }
    void unlock() BROKER_RELEASE() {
        ReleaseSRWLockExclusive(&lock_);
    }
#else
    void lock() BROKER_ACQUIRE() {
        uint32_t seen = kFree;
        if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return;
        }
        LockContended(seen);
    }
    bool try_lock() BROKER_TRY_ACQUIRE(true) {
        uint32_t seen = kFree;
        return state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock() BROKER_RELEASE() {
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) WakeOne();
    }
#endif

  private:
#if defined(_WIN32)
    SRWLOCK lock_ = SRWLOCK_INIT;  // the lock itself
#else
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kHeldWithSleepers = 2;

    // `seen` is the word the failed compare-exchange found. The word is set
    // to 2 before each sleep, so that the holder's unlock wakes someone; a
    // thread that takes the lock this way leaves it at 2, which costs at most
    // one needless wake-up.
    void LockContended(uint32_t seen) {
        if (seen != kHeldWithSleepers)
            seen = state_.exchange(kHeldWithSleepers, std::memory_order_acquire);
        while (seen != kFree) {
            Sleep();
            seen = state_.exchange(kHeldWithSleepers, std::memory_order_acquire);
        }
    }
#if defined(__linux__)
    // Sleeps while the word is 2; returns at once when it is not, and may
    // return spuriously (a signal), which the caller's loop absorbs.
    void Sleep() {
        syscall(SYS_futex, Word(), FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr, 0);
    }
    void WakeOne() {
        syscall(SYS_futex, Word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    // The kernel waits on the atomic's own 32 bits.
    uint32_t* Word() {
        return reinterpret_cast<uint32_t*>(&state_);
    }
#else
    void Sleep() {
        std::this_thread::yield();
    }
    void WakeOne() {}
#endif

    std::atomic<uint32_t> state_{kFree};  // the lock itself
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
                  "the futex word is the atomic's storage");
#endif
};

}  // namespace platform

#endif  // PLATFORM_WORD_MUTEX_H_
