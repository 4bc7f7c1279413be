// Message: the library's object behind every data handle.
//
// A message holds its type, an ordered list of puts (numbers and UTF-16
// strings under tags, each tag's values readable by index) and an ordered
// list of nested child messages. It is reference counted: every share in the
// handle table, every nesting into a parent and every short-lived lookup
// holds one reference; the last Release deletes it and releases the children
// it nests. Nesting never forms a cycle (PutData checks under NestLock()), so
// counting alone frees everything.
//
// Threads: every member may be called from any thread on a message the caller
// holds a reference to, or whose share's slot lock it holds (the share's
// reference then keeps it alive). Puts and reads are serialised by the
// message's own lock. The list of children changes only under NestLock() and the message's
// lock. Lock order: NestLock() before any message lock, a slot lock of the
// handle table before a message lock; no two message locks are ever held at
// once.
#ifndef KIVO_MSG_MESSAGE_H_
#define KIVO_MSG_MESSAGE_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo_msg/kivo_msg.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/word_mutex.h"

namespace kivo_msg {
namespace detail {

struct Put {
    uint32_t tag;
    PutKind kind;
    uint32_t value;       // number bits; 0 for a string
    std::u16string text;  // strings only
};

class Message {
  public:
    // A new message with one reference, owned by the caller.
    explicit Message(uint32_t type);
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    uint32_t Type() const { return type_; }
    uint64_t Id() const { return id_; }

    // The references and the shares are counted in one word, so that a
    // share and the reference it holds come and go in one atomic step.
    void AddRef() { counts_.fetch_add(kRef, std::memory_order_relaxed); }
    // A new share that holds a new reference.
    void AddShare() { counts_.fetch_add(kShare | kRef, std::memory_order_relaxed); }
    // A new share that takes over a reference the caller holds.
    void ShareAdded() { counts_.fetch_add(kShare, std::memory_order_relaxed); }
    uint32_t Shares() const {
        return static_cast<uint32_t>(counts_.load(std::memory_order_relaxed) >> 32);
    }
    // Drops one reference; the last one deletes the message and, without
    // recursion, every child that it held the last reference to. Null is
    // accepted. Never throws.
    static void Release(Message* message) noexcept { Drop(message, kRef); }
    // Ends one share and drops the reference it held, as Release does.
    static void ReleaseShare(Message* message) noexcept { Drop(message, kShare | kRef); }

    // Appends one put. Throw std::bad_alloc and leave the message unchanged.
    void PutNumber(uint32_t tag, PutKind kind, uint32_t value);
    void PutString(uint32_t tag, std::u16string text);

    KIVO_MsgStatus GetUInt32At(uint32_t tag, uint32_t index, uint32_t* out) const;
    KIVO_MsgStatus GetSizeOf(uint32_t tag, uint32_t* out) const;

    // True when `target` is this message or one of its descendants.
    bool Reaches(const Message* target) const BROKER_REQUIRES(NestLock());
    // The caller has checked that `child` does not reach this message. Takes
    // a reference to `child` for the nesting. Throws std::bad_alloc and
    // leaves everything unchanged.
    void AddChild(Message* child) BROKER_REQUIRES(NestLock()) BROKER_EXCLUDES(lock_);

    // Copies the puts, the type and the id into `out`, and the children into
    // `children` with one new reference each, which the caller releases.
    void CopyTo(MessageSnapshot* out, std::vector<Message*>* children) const;

    // Serialises every change to any message's children, and the cycle check
    // that comes before it.
    static platform::Mutex& NestLock();

  private:
    static constexpr uint64_t kRef = 1;
    static constexpr uint64_t kShare = uint64_t(1) << 32;

    // Takes `amount` off the counts; when no reference is left, frees the
    // message and every child it held the last reference to.
    static void Drop(Message* message, uint64_t amount) noexcept;
    // Takes `amount` off the counts; true when that was the last reference.
    bool DropCounts(uint64_t amount) noexcept {
        const uint64_t before = counts_.fetch_sub(amount, std::memory_order_acq_rel);
        return static_cast<uint32_t>(before) == 1;
    }
    void AppendLocked(Put put) BROKER_REQUIRES(lock_);

    const uint32_t type_;
    const uint64_t id_;
    // Atomic, no lock: the references in the low 32 bits, the shares (for
    // inspection) in the high 32. Every share holds one of the references.
    std::atomic<uint64_t> counts_;
    mutable platform::WordMutex lock_ BROKER_ACQUIRED_AFTER(NestLock());  // this message's lock
    std::vector<Put> puts_ BROKER_GUARDED_BY(lock_);
    // Indices into puts_, by tag.
    std::unordered_map<uint32_t, std::vector<uint32_t>> byTag_ BROKER_GUARDED_BY(lock_);
    std::vector<Message*> children_;  // written under NestLock() and lock_; read under either
    Message* nextDying_ = nullptr;    // used only by Release on a message nobody else references
};

// Messages alive in the process.
uint32_t LiveMessages();

}  // namespace detail
}  // namespace kivo_msg

#endif  // KIVO_MSG_MESSAGE_H_
