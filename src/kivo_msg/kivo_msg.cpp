// The nine exported message functions over HandleTable and Message. Every
// function catches everything: allocation failure comes back as
// KIVO_MSG_E_NO_MEMORY, never as an exception.
#include "kivo_msg/kivo_msg.h"

#include <new>
#include <string>
#include <utility>

#include "kivo_msg/handle_table.h"
#include "kivo_msg/message.h"
#include "platform/mutex_lock.h"

static_assert(sizeof(KIVO_DataHandle) == 12, "a data handle is three 32-bit words");

namespace kivo_msg {
namespace detail {
namespace {

// One reference to a message, released at scope exit.
class MessageRef {
  public:
    explicit MessageRef(Message* message) : message_(message) {}
    ~MessageRef() { Message::Release(message_); }
    MessageRef(const MessageRef&) = delete;
    MessageRef& operator=(const MessageRef&) = delete;

    Message* get() const { return message_; }
    Message* operator->() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }
    Message* release() { return std::exchange(message_, nullptr); }

  private:
    Message* message_;
};

MessageRef Lookup(const KIVO_DataHandle& handle) {
    return MessageRef(HandleTable::Instance().Acquire(handle));
}

template <typename Body>
KIVO_MsgStatus Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        // Allocation (or, in the same vein, a lock's resource) failed.
        return KIVO_MSG_E_NO_MEMORY;
    }
}

KIVO_MsgStatus PutNumber(KIVO_DataHandle handle, uint32_t tag, PutKind kind, uint32_t value) {
    return Guarded([&] {
        return HandleTable::Instance().WithMessage(handle, [&](Message& message) {
            message.PutNumber(tag, kind, value);
            return KIVO_MSG_OK;
        });
    });
}

}  // namespace
}  // namespace detail
}  // namespace kivo_msg

using kivo_msg::PutKind;
using kivo_msg::detail::HandleTable;
using kivo_msg::detail::Message;
using kivo_msg::detail::MessageRef;

extern "C" {

KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_CreateDataHandle(uint32_t type, KIVO_DataHandle* out) {
    if (out == nullptr) return KIVO_MSG_E_NULL_ARGUMENT;
    return kivo_msg::detail::Guarded([&] {
        MessageRef message(new Message(type));
        const KIVO_MsgStatus status = HandleTable::Instance().Insert(message.get(), out);
        if (status == KIVO_MSG_OK) message.release();
        return status;
    });
}

KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_DestroyDataHandle(KIVO_DataHandle* handle) {
    if (handle == nullptr) return KIVO_MSG_E_NULL_ARGUMENT;
    if (handle->words[2] == 0) {
        *handle = KIVO_DataHandle();
        return KIVO_MSG_OK;
    }
    if (!HandleTable::Instance().Remove(*handle)) {
        // Stale, forged or destroyed already: nothing is released, and the
        // refusal is counted (a release made twice shows here).
        kivo_msg::detail::CountRefusedRelease();
        return KIVO_MSG_E_BAD_HANDLE;
    }
    *handle = KIVO_DataHandle();
    return KIVO_MSG_OK;
}

KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_ShareDataHandle(KIVO_DataHandle source,
                                                     KIVO_DataHandle* destination) {
    if (destination == nullptr) return KIVO_MSG_E_NULL_ARGUMENT;
    HandleTable& table = HandleTable::Instance();
    KIVO_DataHandle fresh = KIVO_DataHandle();
    const KIVO_MsgStatus status = table.Share(source, &fresh);
    if (status != KIVO_MSG_OK) return status;
    const KIVO_DataHandle previous = *destination;
    *destination = fresh;
    // A live share the destination held is released; anything else it held
    // (empty, stale or uninitialised words) is simply overwritten.
    table.Remove(previous);
    return KIVO_MSG_OK;
}

KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_PutInt32(KIVO_DataHandle handle, uint32_t tag, int32_t value) {
    return kivo_msg::detail::PutNumber(handle, tag, PutKind::Int32, static_cast<uint32_t>(value));
}

KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_PutUInt32(KIVO_DataHandle handle, uint32_t tag,
                                               uint32_t value) {
    return kivo_msg::detail::PutNumber(handle, tag, PutKind::UInt32, value);
}

KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_PutWString(KIVO_DataHandle handle, uint32_t tag,
                                                const KIVO_WChar* text, uint32_t length) {
    if (text == nullptr && length != 0) return KIVO_MSG_E_NULL_ARGUMENT;
    return kivo_msg::detail::Guarded([&] {
        std::u16string copy;
        if (length != 0) copy.assign(text, length);
        return HandleTable::Instance().WithMessage(handle, [&](Message& message) {
            message.PutString(tag, std::move(copy));
            return KIVO_MSG_OK;
        });
    });
}

KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_PutData(KIVO_DataHandle destination, KIVO_DataHandle child) {
    return kivo_msg::detail::Guarded([&] {
        MessageRef parent = kivo_msg::detail::Lookup(destination);
        MessageRef nested = kivo_msg::detail::Lookup(child);
        if (!parent || !nested) return KIVO_MSG_E_BAD_HANDLE;
        platform::MutexLock guard(Message::NestLock());
        // Nesting a message into itself or into one of its descendants would
        // make a loop of references that nothing could ever free.
        if (nested->Reaches(parent.get())) return KIVO_MSG_E_CYCLE;
        parent->AddChild(nested.get());
        return KIVO_MSG_OK;
    });
}

KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_GetUInt32At(KIVO_DataHandle handle, uint32_t tag,
                                                 uint32_t index, uint32_t* out) {
    if (out == nullptr) return KIVO_MSG_E_NULL_ARGUMENT;
    return kivo_msg::detail::Guarded([&] {
        return HandleTable::Instance().WithMessage(
            handle, [&](const Message& message) { return message.GetUInt32At(tag, index, out); });
    });
}

KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_GetSizeOf(KIVO_DataHandle handle, uint32_t tag,
                                               uint32_t* out) {
    if (out == nullptr) return KIVO_MSG_E_NULL_ARGUMENT;
    return kivo_msg::detail::Guarded([&] {
        return HandleTable::Instance().WithMessage(
            handle, [&](const Message& message) { return message.GetSizeOf(tag, out); });
    });
}

}  // extern "C"
