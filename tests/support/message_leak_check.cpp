#include "tests/support/message_leak_check.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "kivo_msg/kivo_msg_inspect.h"

namespace kivo_msg {
namespace testing {

namespace {

// The refused destroys that a check has accounted for so far. Refusals made
// before the first check of the process (a static object's, say) are taken
// as accounted for when this is first read.
std::atomic<uint32_t> g_accounted{KIVO_MsgInspect_RefusedReleases()};

// The refusals since the last check; accounts for them.
uint32_t TakeNewRefusals() {
    const uint32_t now = KIVO_MsgInspect_RefusedReleases();
    return now - g_accounted.exchange(now);
}

}  // namespace

bool WaitForNoLiveMessages(uint32_t timeout_ms, uint32_t* live_messages, uint32_t* live_shares) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const uint32_t messages = KIVO_MsgInspect_LiveMessages();
        const uint32_t shares = KIVO_MsgInspect_LiveShares();
        if (live_messages != nullptr) *live_messages = messages;
        if (live_shares != nullptr) *live_shares = shares;
        if (messages == 0 && shares == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ExpectNoLiveMessages() {
    uint32_t messages = 0;
    uint32_t shares = 0;
    if (!WaitForNoLiveMessages(10000, &messages, &shares)) {
        ADD_FAILURE() << "messages still alive 10 s after the test: " << messages
                      << " live messages, " << shares << " live shares";
    }
    const uint32_t refused = TakeNewRefusals();
    if (refused != 0) {
        ADD_FAILURE() << refused
                      << " destroys refused during the test (a share released twice, or a "
                         "stale or forged handle destroyed)";
    }
}

void ExpectRefusedReleases(uint32_t count) {
    const uint32_t refused = TakeNewRefusals();
    if (refused != count) {
        ADD_FAILURE() << refused << " destroys refused, " << count << " expected";
    }
}

}  // namespace testing
}  // namespace kivo_msg
