// Inspection functions: the live counters and kivo_msg::Inspect.
#include "kivo_msg/kivo_msg_inspect.h"

#include <utility>
#include <vector>

#include "kivo_msg/handle_table.h"
#include "kivo_msg/message.h"

using kivo_msg::detail::HandleTable;
using kivo_msg::detail::Message;

extern "C" {

KIVO_MSG_API uint32_t KIVO_MsgInspect_LiveMessages(void) {
    return kivo_msg::detail::LiveMessages();
}

KIVO_MSG_API uint32_t KIVO_MsgInspect_LiveShares(void) {
    return HandleTable::Instance().LiveShares();
}

KIVO_MSG_API uint32_t KIVO_MsgInspect_RefusedReleases(void) {
    return kivo_msg::detail::RefusedReleases();
}

}  // extern "C"

namespace kivo_msg {

KIVO_MSG_API MessageSnapshot Inspect(KIVO_DataHandle handle) {
    Message* root = HandleTable::Instance().Acquire(handle);
    if (root == nullptr) return MessageSnapshot();

    // Built without recursion: each entry pairs a message (with one reference
    // held for it) with the snapshot to fill. A snapshot's list of children
    // is sized once, before any entry points into it, so the addresses stay.
    struct Pending {
        Message* message;
        MessageSnapshot* out;
    };
    MessageSnapshot result;
    std::vector<Pending> pending;
    try {
        pending.push_back(Pending{root, &result});
    } catch (...) {
        Message::Release(root);
        return MessageSnapshot();
    }
    bool complete = true;
    while (!pending.empty()) {
        const Pending current = pending.back();
        pending.pop_back();
        if (complete) {
            std::vector<Message*> children;
            try {
                current.message->CopyTo(current.out, &children);
                current.out->children.resize(children.size());
                pending.reserve(pending.size() + children.size());
            } catch (...) {
                complete = false;
            }
            for (size_t i = 0; i < children.size(); ++i) {
                if (complete) {
                    pending.push_back(Pending{children[i], &current.out->children[i]});
                } else {
                    Message::Release(children[i]);
                }
            }
        }
        Message::Release(current.message);
    }
    if (!complete) return MessageSnapshot();
    return result;
}

}  // namespace kivo_msg
