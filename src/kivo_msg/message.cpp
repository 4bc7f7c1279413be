#include "kivo_msg/message.h"

#include <unordered_set>
#include <utility>

#include "platform/mutex_lock.h"

namespace kivo_msg {
namespace detail {
namespace {

std::atomic<uint32_t> g_liveMessages{0};  // atomic, no lock
std::atomic<uint64_t> g_nextId{1};        // atomic, no lock

}  // namespace

uint32_t LiveMessages() {
    return g_liveMessages.load(std::memory_order_acquire);
}

platform::Mutex& Message::NestLock() {
    // A static object rather than a heap one, so that unloading the library
    // frees it; its std::mutex has a trivial destructor, so a thread still
    // running at process exit may go on using it.
    static platform::Mutex lock;
    return lock;
}

Message::Message(uint32_t type)
    : type_(type), id_(g_nextId.fetch_add(1, std::memory_order_relaxed)), counts_(kRef) {
    g_liveMessages.fetch_add(1, std::memory_order_relaxed);
}

Message::~Message() {
    g_liveMessages.fetch_sub(1, std::memory_order_release);
}

void Message::Drop(Message* message, uint64_t amount) noexcept {
    if (message == nullptr || !message->DropCounts(amount)) return;
    // A list threaded through the dying messages themselves: no allocation,
    // and no recursion however deep the nesting.
    message->nextDying_ = nullptr;
    Message* dying = message;
    while (dying != nullptr) {
        Message* current = dying;
        dying = current->nextDying_;
        for (Message* child : current->children_) {
            if (child->DropCounts(kRef)) {
                child->nextDying_ = dying;
                dying = child;
            }
        }
        delete current;
    }
}

void Message::AppendLocked(Put put) {
    const uint32_t position = static_cast<uint32_t>(puts_.size());
    puts_.push_back(std::move(put));
    try {
        byTag_[puts_.back().tag].push_back(position);
    } catch (...) {
        const uint32_t tag = puts_.back().tag;
        puts_.pop_back();
        auto it = byTag_.find(tag);
        if (it != byTag_.end() && it->second.empty()) byTag_.erase(it);
        throw;
    }
}

void Message::PutNumber(uint32_t tag, PutKind kind, uint32_t value) {
    platform::MutexLock guard(lock_);
    AppendLocked(Put{tag, kind, value, std::u16string()});
}

void Message::PutString(uint32_t tag, std::u16string text) {
    platform::MutexLock guard(lock_);
    AppendLocked(Put{tag, PutKind::WString, 0, std::move(text)});
}

KIVO_MsgStatus Message::GetUInt32At(uint32_t tag, uint32_t index, uint32_t* out) const {
    platform::MutexLock guard(lock_);
    auto it = byTag_.find(tag);
    if (it == byTag_.end() || index >= it->second.size()) return KIVO_MSG_E_NOT_FOUND;
    const Put& put = puts_[it->second[index]];
    if (put.kind == PutKind::WString) return KIVO_MSG_E_WRONG_KIND;
    *out = put.value;
    return KIVO_MSG_OK;
}

KIVO_MsgStatus Message::GetSizeOf(uint32_t tag, uint32_t* out) const {
    platform::MutexLock guard(lock_);
    auto it = byTag_.find(tag);
    if (it == byTag_.end()) return KIVO_MSG_E_NOT_FOUND;
    *out = static_cast<uint32_t>(it->second.size());
    return KIVO_MSG_OK;
}

bool Message::Reaches(const Message* target) const {
    // Under NestLock() no list of children changes, and every descendant is
    // kept alive by its parent, so the lists can be walked without the
    // messages' own locks.
    if (this == target) return true;
    if (children_.empty()) return false;
    std::vector<const Message*> pending(1, this);
    std::unordered_set<const Message*> seen;
    seen.insert(this);
    while (!pending.empty()) {
        const Message* current = pending.back();
        pending.pop_back();
        for (const Message* child : current->children_) {
            if (child == target) return true;
            if (seen.insert(child).second) pending.push_back(child);
        }
    }
    return false;
}

void Message::AddChild(Message* child) {
    platform::MutexLock guard(lock_);
    children_.push_back(child);
    child->AddRef();
}

void Message::CopyTo(MessageSnapshot* out, std::vector<Message*>* children) const {
    platform::MutexLock guard(lock_);
    out->valid = true;
    out->id = id_;
    out->type = type_;
    out->shares = Shares();
    out->puts.reserve(puts_.size());
    for (const Put& put : puts_) {
        PutSnapshot copy;
        copy.tag = put.tag;
        copy.kind = put.kind;
        copy.value = put.value;
        copy.text = put.text;
        out->puts.push_back(std::move(copy));
    }
    children->reserve(children_.size());
    for (Message* child : children_) {
        child->AddRef();
        children->push_back(child);
    }
}

}  // namespace detail
}  // namespace kivo_msg
