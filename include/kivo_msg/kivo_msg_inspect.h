// kivo_msg inspection: read-only views of the message library's state for
// tests and diagnostics.
//
// KIVO_MsgInspect_LiveMessages and KIVO_MsgInspect_LiveShares count the
// messages and the shares (filled handles) that exist right now in the
// process; KIVO_MsgInspect_RefusedReleases counts the destroys that were
// refused (a filled handle that named no live share: stale, forged, or
// destroyed already), so that a share released twice does not go unseen.
// kivo_msg::Inspect copies one message, with its puts and its nested
// children, into a plain value that the caller owns; nothing in the snapshot
// refers back into the library.
//
// Threads: every function may be called from any thread at any time. The
// counters are exact at the moment they are read; a snapshot is consistent
// for each message it copies (taken under that message's lock), but messages
// may change right after.
#ifndef KIVO_MSG_KIVO_MSG_INSPECT_H_
#define KIVO_MSG_KIVO_MSG_INSPECT_H_

#include <stdint.h>

#include "kivo_msg/kivo_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Number of messages alive, nested children included.
KIVO_MSG_API uint32_t KIVO_MsgInspect_LiveMessages(void);
// Number of filled handles (shares) not yet destroyed.
KIVO_MSG_API uint32_t KIVO_MsgInspect_LiveShares(void);
// Number of KIVO_Msg_DestroyDataHandle calls, since the process started,
// that returned KIVO_MSG_E_BAD_HANDLE. Never decreases.
KIVO_MSG_API uint32_t KIVO_MsgInspect_RefusedReleases(void);

#ifdef __cplusplus
}  // extern "C"

#include <string>
#include <vector>

namespace kivo_msg {

enum class PutKind { Int32, UInt32, WString };

// One put, in the order it was made.
struct PutSnapshot {
    uint32_t tag = 0;
    PutKind kind = PutKind::UInt32;
    uint32_t value = 0;   // the number's bits (Int32 and UInt32); 0 for WString
    std::u16string text;  // WString only, with its exact length

    int32_t AsInt32() const { return static_cast<int32_t>(value); }
};

// A copy of one message and, recursively, of the children it nests.
struct MessageSnapshot {
    bool valid = false;   // false: the handle named no live share (nothing else is filled)
    uint64_t id = 0;      // unique per message for the life of the process; never reused
    uint32_t type = 0;    // the type given at creation
    uint32_t shares = 0;  // filled handles on this message (nestings not counted)
    std::vector<PutSnapshot> puts;
    std::vector<MessageSnapshot> children;  // in the order they were nested

    // The puts under `tag`, in order (the list that GetUInt32At indexes).
    std::vector<PutSnapshot> PutsUnder(uint32_t tag) const {
        std::vector<PutSnapshot> result;
        for (const PutSnapshot& put : puts) {
            if (put.tag == tag) result.push_back(put);
        }
        return result;
    }
};

// A snapshot of the message `handle` names; `valid` is false for an empty,
// stale, forged or destroyed handle. Never throws: if memory runs out the
// snapshot comes back with `valid` false.
KIVO_MSG_API MessageSnapshot Inspect(KIVO_DataHandle handle);

// True when both handles are live shares of one message.
inline bool SameMessage(KIVO_DataHandle a, KIVO_DataHandle b) {
    const MessageSnapshot sa = Inspect(a);
    const MessageSnapshot sb = Inspect(b);
    return sa.valid && sb.valid && sa.id == sb.id;
}

}  // namespace kivo_msg

#endif  // __cplusplus

#endif  // KIVO_MSG_KIVO_MSG_INSPECT_H_
