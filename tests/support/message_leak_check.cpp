#include "tests/support/message_leak_check.h"

#include <chrono>
#include <thread>

#include "kivo_msg/kivo_msg_inspect.h"

namespace kivo_msg {
namespace testing {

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
}

}  // namespace testing
}  // namespace kivo_msg
