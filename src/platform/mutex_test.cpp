// Tests of the annotated lock types: each guard holds its mutex the way it
// says (exclusive, shared, let go and taken again) and lets it go at the end.
#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <boost/thread/shared_mutex.hpp>
#include <shared_mutex>
#include <thread>

#include "platform/mutex_lock.h"
#include "platform/reader_lock.h"
#include "platform/unique_lock.h"

namespace platform_tests {
namespace {

enum Mode { kRead, kWrite };

// Whether another thread could take the mutex now, shared (kRead) or
// exclusively (kWrite): try_lock never blocks, so the probe answers at once.
template <class Native>
bool OthersCan(Mode mode, Native& mutex) {
    bool can = false;
    std::thread([&] {
        if (mode == kRead) {
            can = mutex.try_lock_shared();
            if (can) mutex.unlock_shared();
        } else {
            can = mutex.try_lock();
            if (can) mutex.unlock();
        }
    }).join();
    return can;
}

template <class Native>
void CheckGuards() {
    typedef platform::BasicMutex<Native> Mutex;
    Mutex mutex;
    {
        platform::MutexLock<Mutex> hold(mutex);
        EXPECT_FALSE(OthersCan(kRead, mutex.native()));
    }
    {
        platform::ReaderLock<Mutex> hold(mutex);
        EXPECT_TRUE(OthersCan(kRead, mutex.native()));
        EXPECT_FALSE(OthersCan(kWrite, mutex.native()));
    }
    {
        platform::UniqueLock<Mutex> hold(mutex);
        EXPECT_FALSE(OthersCan(kRead, mutex.native()));
        hold.unlock();
        EXPECT_TRUE(OthersCan(kWrite, mutex.native()));
        hold.lock();
        EXPECT_FALSE(OthersCan(kRead, mutex.native()));
        hold.unlock();  // the destructor must not unlock it again
    }
    EXPECT_TRUE(OthersCan(kWrite, mutex.native()));  // every guard let it go
}

TEST(MutexTest, GuardsHoldAndReleaseStdSharedMutex) {
    CheckGuards<std::shared_mutex>();
}

TEST(MutexTest, GuardsHoldAndReleaseBoostSharedMutex) {
    CheckGuards<boost::shared_mutex>();
}

}  // namespace
}  // namespace platform_tests
