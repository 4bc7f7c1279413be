// ReaderLock: holds a shared platform::BasicMutex shared for its scope, as
// std::shared_lock does, in a form the thread safety analysis follows:
// members BROKER_GUARDED_BY the mutex may be read under it, not written.
//
// Lives on the stack of the thread that locked; not copyable.
#ifndef PLATFORM_READER_LOCK_H_
#define PLATFORM_READER_LOCK_H_

#include "platform/thread_annotations.h"

namespace platform {

template <class Mutex>
class BROKER_SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(Mutex& mutex) BROKER_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lock_shared();
    }
    ~ReaderLock() BROKER_RELEASE() { mutex_.unlock_shared(); }

    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

  private:
    Mutex& mutex_;  // held shared for the guard's whole life
};

}  // namespace platform

#endif  // PLATFORM_READER_LOCK_H_
