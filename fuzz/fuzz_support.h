// Shared by the fuzz targets: a reader over the input bytes, messages built
// from them put by put, and the checks that end every input (no message
// share alive, a balanced host, no platform object left). Fuzzing thread only.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "broker/ids.h"
#include "kivo_msg/kivo_msg.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "refhost/reference_host.h"

namespace fuzz_support {

[[noreturn]] inline void Fail(const std::string& what) {
    fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    abort();
}

class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u16() { return byte() | static_cast<uint32_t>(byte()) << 8; }
    uint32_t u32() { return u16() | u16() << 16; }
    // Copies up to `n` bytes, zero-filling what the input lacks.
    void bytes(void* out, size_t n) {
        uint8_t* o = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i) o[i] = byte();
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Tags that the module reads, and some it does not.
inline uint32_t PickTag(uint8_t b) {
    const uint32_t tags[] = {TAG_ID_LIST, TAG_ORDER, TAG_MODULE_ID, TAG_INTERFACE_ID, 131073,
                             1,           0,         0xFFFFFFFFu};
    return tags[b % 8];
}

// Puts `count` values read from the input into `message`: signed,
// unsigned, wide strings, and (depth permitting) nested children.
inline void FillMessage(Reader* in, KIVO_DataHandle message, int depth) {
    const uint8_t count = in->byte() % 12;
    for (uint8_t i = 0; i < count && in->more(); ++i) {
        const uint8_t kind = in->byte();
        const uint32_t tag = PickTag(kind >> 3);
        switch (kind % 4) {
            case 0:
                KIVO_Msg_PutUInt32(message, tag, in->u32());
                break;
            case 1:
                KIVO_Msg_PutInt32(message, tag, static_cast<int32_t>(in->u32()));
                break;
            case 2: {
                KIVO_WChar text[8] = {};
                const uint8_t n = in->byte() % 9;
                for (uint8_t k = 0; k < n && k < 8; ++k)
                    text[k] = static_cast<KIVO_WChar>(in->u16());
                KIVO_Msg_PutWString(message, tag, text, n > 8 ? 8 : n);
                break;
            }
            default:
                if (depth > 0) {
                    KIVO_DataHandle child = {};
                    KIVO_Msg_CreateDataHandle(in->u16(), &child);
                    FillMessage(in, child, depth - 1);
                    KIVO_Msg_PutData(message, child);
                    KIVO_Msg_DestroyDataHandle(&child);
                }
                break;
        }
    }
}

// Every share released (waiting for threads that may still be letting go),
// every host handle released, no platform object left.
inline void ExpectClean(const refhost::ReferenceHost& host) {
    for (int i = 0; i < 5000; ++i) {
        if (KIVO_MsgInspect_LiveMessages() == 0 && KIVO_MsgInspect_LiveShares() == 0) break;
        platform::Sleep(1);
    }
    if (KIVO_MsgInspect_LiveMessages() != 0 || KIVO_MsgInspect_LiveShares() != 0) {
        Fail("messages left: " + std::to_string(KIVO_MsgInspect_LiveMessages()) + ", shares " +
             std::to_string(KIVO_MsgInspect_LiveShares()));
    }
    // No input destroys a bad handle: a refused destroy is a share
    // released twice.
    if (KIVO_MsgInspect_RefusedReleases() != 0) {
        Fail("destroys refused: " + std::to_string(KIVO_MsgInspect_RefusedReleases()));
    }
    if (!host.IsBalanced()) Fail(host.BalanceReport());
    if (platform::testing::LiveThreads() != 0 || platform::testing::LiveHandles() != 0) {
        Fail("platform objects left");
    }
}

// What a notification answers: 4108 and 4109 fill the reply (and need
// one); 4104, 4105 and 4116 are acknowledged, 4107 has its own code; every
// other type is unknown.
inline uint32_t ExpectedAnswer(uint32_t type, bool withReply) {
    switch (type) {
        case NOTIFY_MODULE_INFO_LIST:
        case NOTIFY_MODULE_VERSION:
            return withReply ? RC_SUCCESS : RC_NULL_REPLY;
        case 4104:
        case 4105:
        case 4116:
            return RC_SUCCESS;
        case 4107:
            return RC_REPLY_4107;
        default:
            return RC_UNKNOWN_NOTIFICATION;
    }
}

}  // namespace fuzz_support

#endif  // FUZZ_FUZZ_SUPPORT_H_
