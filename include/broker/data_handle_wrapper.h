// KIVO_DataHandleWrapper: owns one share of one message.
//
// It is the payload convention of the whole system: wherever a command or a
// notification carries a message, the payload pointer is the address of a
// KIVO_DataHandleWrapper and the receiver takes the message from its `handle`
// field. Each wrapper releases only its own share, in its destructor; the
// message outlives the wrapper as long as another share exists.
//
// Threads: one wrapper is used by one thread at a time. Wrappers that share
// one message may live on different threads; the message library keeps that
// safe.
//
// Layout (crosses the module boundary inside task records): table pointer,
// handle, map head pointer, map count; 24 bytes in the 32-bit build.
#ifndef BROKER_DATA_HANDLE_WRAPPER_H_
#define BROKER_DATA_HANDLE_WRAPPER_H_

#include <stddef.h>
#include <stdint.h>

#include "broker/ids.h"
#include "kivo_msg/kivo_msg.h"

// The wrapper's map: created empty with the wrapper and freed with it. Nothing
// ever stores into it, so it owns no nodes and `head` stays null.
struct KIVO_WrapperMap {
    void* head;
    uint32_t count;
};

class KIVO_DataHandleWrapper {
  public:
    // A new empty message of `type` (0 for payloads the module builds).
    explicit KIVO_DataHandleWrapper(uint32_t type) : handle(), map() {
        KIVO_Msg_CreateDataHandle(type, &handle);
    }

    // A further share of the message held by `source` (the address that a
    // payload pointer carries). A null source leaves the handle empty.
    explicit KIVO_DataHandleWrapper(const KIVO_DataHandleWrapper* source) : handle(), map() {
        if (source != nullptr) KIVO_Msg_ShareDataHandle(source->handle, &handle);
    }

    // A further share of the same message; the map is not copied.
    KIVO_DataHandleWrapper(const KIVO_DataHandleWrapper& other) : handle(), map() {
        KIVO_Msg_ShareDataHandle(other.handle, &handle);
    }

    // Holds a share of `other`'s message afterwards. The share this wrapper
    // held before is released, so that the message it named does not leak,
    // whatever the library does on a share into a full handle. The new share
    // is taken first, so assigning from a wrapper on the same share is safe.
    KIVO_DataHandleWrapper& operator=(const KIVO_DataHandleWrapper& other) {
        if (this != &other) {
            KIVO_DataHandle fresh = {};
            KIVO_Msg_ShareDataHandle(other.handle, &fresh);
            KIVO_Msg_DestroyDataHandle(&handle);
            handle = fresh;
        }
        return *this;
    }

    // Releases this wrapper's share, also when the handle is empty.
    virtual ~KIVO_DataHandleWrapper() { KIVO_Msg_DestroyDataHandle(&handle); }

    // The number of values under TAG_ID_LIST.
    uint32_t GetIdListSize() const {
        uint32_t count = 0;
        KIVO_Msg_GetSizeOf(handle, TAG_ID_LIST, &count);
        return count;
    }

    bool HoldsMessage() const { return handle.words[2] != 0; }

    KIVO_DataHandle handle;  // this wrapper's share; all zero when empty
    KIVO_WrapperMap map;     // never filled
};

// The 32-bit layout, for GCC and clang (__i386__) and MSVC (_M_IX86) alike.
#if defined(__i386__) || defined(_M_IX86)
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
static_assert(sizeof(KIVO_DataHandle) == 12, "KIVO_DataHandle is 12 bytes");
static_assert(sizeof(KIVO_DataHandleWrapper) == 24, "wrapper is 24 bytes");
static_assert(offsetof(KIVO_DataHandleWrapper, handle) == 4, "handle follows the table pointer");
static_assert(offsetof(KIVO_DataHandleWrapper, map) == 16, "map head at 16");
static_assert(offsetof(KIVO_DataHandleWrapper, map) + offsetof(KIVO_WrapperMap, count) == 20,
              "map count at 20");
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

#endif  // BROKER_DATA_HANDLE_WRAPPER_H_
