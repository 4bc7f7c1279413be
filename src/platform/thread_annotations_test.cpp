// Checks that clang's thread safety analysis sees through the lock types:
// compiled, not run. Without a PLANT_ macro the file uses every guard the
// way the tree does and must compile cleanly with the clang build's thread
// safety warnings as errors; each PLANT_ macro adds one misuse that must
// fail the compile with the message given beside it in CMakeLists.txt. Were
// the macros ever empty under clang, the plants would compile and these
// checks fail.
#include "platform/thread_annotations.h"

#include <condition_variable>

#include "platform/mutex.h"
#include "platform/mutex_lock.h"
#include "platform/reader_lock.h"
#include "platform/unique_lock.h"

namespace {

class Counter {
  public:
    void Add(int n) BROKER_EXCLUDES(mutex_) {
        platform::MutexLock hold(mutex_);
        AddLocked(n);
#ifdef PLANT_EXCLUDED_CALL
        (void)Read();
#endif
    }

    int Read() const BROKER_EXCLUDES(mutex_) {
        platform::ReaderLock hold(mutex_);
        return value_;
    }

    int Next() BROKER_EXCLUDES(mutex_) {
        platform::ReaderLock hold(mutex_);
#ifdef PLANT_WRITE_UNDER_READER
        ++value_;
#endif
        return value_ + 1;
    }

    // Waits until the value reaches `n`, letting the lock go in between.
    void WaitFor(int n) BROKER_EXCLUDES(mutex_) {
        platform::UniqueLock hold(mutex_);
        reached_.wait(hold.native(), [&]() BROKER_REQUIRES(mutex_) { return value_ >= n; });
#ifdef PLANT_UNMARKED_PREDICATE
        reached_.wait(hold.native(), [&] { return value_ >= n; });
#endif
        hold.unlock();
#ifdef PLANT_READ_AFTER_UNLOCK
        n = value_;
#endif
        hold.lock();
        value_ -= n;
    }

    int Peek() const {
#ifdef PLANT_UNGUARDED_READ
        return value_;
#endif
        return 0;
    }

    void Reset() {
#ifdef PLANT_MISSING_REQUIRED
        AddLocked(-1);
#endif
        platform::MutexLock hold(mutex_);
        AddLocked(-value_);
    }

  private:
    void AddLocked(int n) BROKER_REQUIRES(mutex_) {
        value_ += n;
        reached_.notify_all();
    }

    mutable platform::SharedMutex mutex_;
    std::condition_variable_any reached_;  // notified under mutex_ when value_ grows
    int value_ BROKER_GUARDED_BY(mutex_) = 0;
};

class Flag {
  public:
    void Set() BROKER_EXCLUDES(outer_, mutex_) {
        platform::MutexLock first(outer_);
        platform::UniqueLock hold(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    void Wait() BROKER_EXCLUDES(mutex_) {
        platform::UniqueLock hold(mutex_);
        changed_.wait(hold.native(), [this]() BROKER_REQUIRES(mutex_) { return set_; });
#ifdef PLANT_LOCK_ORDER
        platform::MutexLock late(outer_);
#endif
    }

  private:
    platform::Mutex outer_ BROKER_ACQUIRED_BEFORE(mutex_);  // serialises the setters
    platform::Mutex mutex_;
    std::condition_variable changed_;  // notified under mutex_ when set_ is set
    bool set_ BROKER_GUARDED_BY(mutex_) = false;
};

}  // namespace

void UseAll() {
    Counter counter;
    counter.Add(1);
    counter.WaitFor(1);
    counter.Reset();
    Flag flag;
    flag.Set();
    flag.Wait();
    (void)(counter.Read() + counter.Next() + counter.Peek());
}
