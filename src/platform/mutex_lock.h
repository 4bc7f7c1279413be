// MutexLock: holds a platform::BasicMutex exclusively for its scope, as
// std::lock_guard does, in a form the thread safety analysis follows. The
// writers of a shared mutex take it with this guard too.
//
// Lives on the stack of the thread that locked; not copyable. For a lock
// that is let go and taken again within the scope, or that a condition
// variable waits with, use UniqueLock (unique_lock.h).
#ifndef PLATFORM_MUTEX_LOCK_H_
#define PLATFORM_MUTEX_LOCK_H_

#include "platform/thread_annotations.h"

namespace platform {

template <class Mutex>
class BROKER_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) BROKER_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() BROKER_RELEASE() { mutex_.unlock(); }

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;  // held for the guard's whole life
};

}  // namespace platform

#endif  // PLATFORM_MUTEX_LOCK_H_
