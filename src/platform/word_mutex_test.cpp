// Tests of WordMutex: it excludes under heavy contention, and every thread
// that went to sleep on it is woken in turn, however many sleep at once.
#include "platform/word_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/mutex_lock.h"

namespace platform_tests {
namespace {

using platform::WordMutex;

TEST(WordMutexTest, IsOneWordOnLinux) {
#if defined(__linux__)
    EXPECT_EQ(4u, sizeof(WordMutex));
#else
    EXPECT_LE(sizeof(WordMutex), sizeof(void*));
#endif
}

TEST(WordMutexTest, TryLockFailsWhileAnotherThreadHoldsIt) {
    WordMutex mutex;
    mutex.lock();
    auto othersCan = [&mutex] {
        bool got = false;
        std::thread([&] {
            if (mutex.try_lock()) {
                got = true;
                mutex.unlock();
            }
        }).join();
        return got;
    };
    EXPECT_FALSE(othersCan());
    mutex.unlock();
    EXPECT_TRUE(othersCan());
}

// A plain counter and a marker of who is inside: any overlap of two holders
// shows as a lost increment or as a second thread inside (and under tsan as a
// data race on the counter).
TEST(WordMutexTest, ExcludesUnderContention) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 100000;
    WordMutex mutex;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                platform::MutexLock<WordMutex> hold(mutex);
                if (inside.fetch_add(1, std::memory_order_relaxed) != 0) ++overlaps;
                ++counter;
                if (i % 64 == 0) std::this_thread::yield();  // a holder that sleeps now and then
                inside.fetch_sub(1, std::memory_order_relaxed);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(static_cast<long>(kThreads) * kRounds, counter);
}

// Several threads go to sleep on a held lock; one unlock must start a chain
// in which each holder's unlock wakes the next sleeper. A lost wake-up leaves
// a thread asleep for good: the bound catches it, and the lock and its
// sleepers are then left behind rather than joined.
TEST(WordMutexTest, EverySleeperIsWokenInTurn) {
    constexpr int kSleepers = 4;
    WordMutex* mutex = new WordMutex;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    mutex->lock();
    std::vector<std::thread> sleepers;
    for (int t = 0; t < kSleepers; ++t) {
        sleepers.emplace_back([mutex, &started, &finished] {
            started.fetch_add(1);
            for (int i = 0; i < 100; ++i) {
                mutex->lock();
                std::this_thread::yield();  // keeps the others asleep a while
                mutex->unlock();
            }
            finished.fetch_add(1);
        });
    }
    while (started.load() < kSleepers) std::this_thread::yield();
    // Long enough for most of them to be asleep in the kernel; the test holds
    // whether or not they are.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mutex->unlock();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished.load() < kSleepers && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (finished.load() < kSleepers) {
        for (std::thread& sleeper : sleepers) sleeper.detach();
        FAIL() << kSleepers - finished.load() << " threads never got the lock";
    }
    for (std::thread& sleeper : sleepers) sleeper.join();
    delete mutex;
}

}  // namespace
}  // namespace platform_tests
