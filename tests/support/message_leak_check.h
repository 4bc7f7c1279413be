// Leak check for tests that create messages: the ledger of the message
// library at the end of a test.
//
// MessageLeakCheck is a GoogleTest fixture whose TearDown waits (polling, up
// to 10 seconds, since asynchronous delivery threads may still be releasing
// their shares) until no message and no share of the message library is
// alive, and fails the test with both counts when that does not happen. It
// fails the test too when a destroy was refused since the last check (a
// share released twice, or a stale or forged handle destroyed): a test that
// destroys bad handles on purpose states how many with
// ExpectRefusedReleases. Fixtures that cannot derive from it call
// ExpectNoLiveMessages() from their own TearDown, after they have released
// everything they own.
//
// Threads: call from the test's main thread. The counters it reads are
// process-wide, so tests in one binary must not overlap (GoogleTest runs them
// one after another).
#ifndef TESTS_SUPPORT_MESSAGE_LEAK_CHECK_H_
#define TESTS_SUPPORT_MESSAGE_LEAK_CHECK_H_

#include <gtest/gtest.h>
#include <stdint.h>

namespace kivo_msg {
namespace testing {

// Waits up to `timeout_ms` for zero live messages and zero live shares.
// Returns true when both reached 0; otherwise stores the last counts seen.
bool WaitForNoLiveMessages(uint32_t timeout_ms, uint32_t* live_messages, uint32_t* live_shares);

// Adds a non-fatal failure naming both counts unless everything is released
// within 10 seconds, and one naming the refused destroys made since the last
// check (this one or ExpectRefusedReleases) unless there were none.
void ExpectNoLiveMessages();

// Adds a non-fatal failure unless exactly `count` destroys were refused since
// the last check; they are then accounted for.
void ExpectRefusedReleases(uint32_t count);

class MessageLeakCheck : public ::testing::Test {
  protected:
    void TearDown() override { ExpectNoLiveMessages(); }
};

}  // namespace testing
}  // namespace kivo_msg

#endif  // TESTS_SUPPORT_MESSAGE_LEAK_CHECK_H_
