// UniqueLock: holds a platform::BasicMutex exclusively from construction,
// may let it go and take it again (unlock, lock), and gives condition
// variables the native lock they wait with (native()). Releases the mutex on
// destruction if it holds it then. The thread safety analysis follows
// construction, lock, unlock and destruction.
//
// A wait through native() lets the mutex go and takes it back before it
// returns; a predicate that reads guarded members says that it runs with the
// mutex held: [&]() BROKER_REQUIRES(mutex) { ... }.
//
// Lives on the stack of the thread that locked; not copyable.
#ifndef PLATFORM_UNIQUE_LOCK_H_
#define PLATFORM_UNIQUE_LOCK_H_

#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

template <class Mutex>
class BROKER_SCOPED_CAPABILITY UniqueLock {
  public:
    typedef std::unique_lock<typename Mutex::native_type> native_type;

    explicit UniqueLock(Mutex& mutex) BROKER_ACQUIRE(mutex) : native_(mutex.native()) {}
    ~UniqueLock() BROKER_RELEASE() {}

    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() BROKER_ACQUIRE() { native_.lock(); }
    void unlock() BROKER_RELEASE() { native_.unlock(); }

    // The native lock, for a condition variable's wait.
    native_type& native() { return native_; }

  private:
    native_type native_;  // owns the mutex whenever the analysis says it is held
};

}  // namespace platform

#endif  // PLATFORM_UNIQUE_LOCK_H_
