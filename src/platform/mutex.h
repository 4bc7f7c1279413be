// Mutex: a lock the thread safety analysis knows, over any native mutex
// (std::mutex, std::shared_mutex, boost::mutex, boost::shared_mutex, the
// pool's monitor). Members guarded by it say so with BROKER_GUARDED_BY; the guards
// mutex_lock.h, reader_lock.h and unique_lock.h take and release it.
//
// A thin shell: every call goes straight to the native mutex, and the shell
// is exactly as large. Each function compiles only where used, so the shared
// ones need a native mutex with lock_shared. Any thread may call it; whether
// it is recursive is the native mutex's business (none of ours is).
#ifndef PLATFORM_MUTEX_H_
#define PLATFORM_MUTEX_H_

#include <mutex>
#include <shared_mutex>

#include "platform/thread_annotations.h"

namespace platform {

template <class Native>
class BROKER_CAPABILITY("mutex") BasicMutex {
  public:
    typedef Native native_type;

    BasicMutex() = default;
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    void lock() BROKER_ACQUIRE() { native_.lock(); }
    bool try_lock() BROKER_TRY_ACQUIRE(true) { return native_.try_lock(); }
    void unlock() BROKER_RELEASE() { native_.unlock(); }

    void lock_shared() BROKER_ACQUIRE_SHARED() { native_.lock_shared(); }
    bool try_lock_shared() BROKER_TRY_ACQUIRE_SHARED(true) { return native_.try_lock_shared(); }
    void unlock_shared() BROKER_RELEASE_SHARED() { native_.unlock_shared(); }

    // Tells the analysis that the caller holds this lock, where it cannot
    // see so itself (the lock was taken by a caller it does not follow).
    // Checks nothing at run time.
    void AssumeHeld() const BROKER_ASSERT_CAPABILITY(this) {}
    void AssumeHeldShared() const BROKER_ASSERT_SHARED_CAPABILITY(this) {}

    // The native mutex, for what needs it typed (a condition variable's
    // wait takes the native lock: UniqueLock::native()). Locking it directly
    // bypasses the analysis.
    Native& native() { return native_; }

  private:
    Native native_;  // the lock itself
};

typedef BasicMutex<std::mutex> Mutex;
typedef BasicMutex<std::shared_mutex> SharedMutex;

}  // namespace platform

#endif  // PLATFORM_MUTEX_H_
