// The reference host's call log: what one table slot call looked like
// (`CallRecord`), and `CallLog`, the part of the log that one calling thread
// writes.
//
// Ownership: the host keeps one CallLog for each thread that has called it,
// until the host goes; entries stay in memory until then, cleared ones too.
// Threads: only the owning thread appends. Any thread may read a part at the
// same time: entries are published one by one and never change once
// published. MarkCleared is called under the lock that keeps the host's list
// of parts, as is Gather; ordering the gathered entries needs no lock.
#ifndef REFHOST_CALL_LOG_H_
#define REFHOST_CALL_LOG_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

namespace refhost {

enum class Slot { GetInterface, ReleaseInterface, SendCommand };

const char* SlotName(Slot slot);

// One call of a table slot, as the host saw it.
struct CallRecord {
    // Order of entry into the host, from 1, over every call since the host
    // began: by the time of entry, and within a thread in the order of its
    // calls. Given when the log is read, to the calls that have completed: a
    // call still under way on another thread gets its number once it has
    // completed, and the calls entered after it move up by one then. The
    // log itself is in order of completion (a nested call completes before
    // the call around it), across threads by the time of completion.
    uint64_t sequence = 0;
    Slot slot = Slot::GetInterface;
    std::thread::id thread;
    std::chrono::steady_clock::time_point time;  // on entry
    // GetInterface: its arguments. ReleaseInterface and SendCommand: the
    // target that GetInterface resolved for the handle (0, 0 when none).
    uint32_t moduleId = 0;
    uint32_t interfaceId = 0;
    // GetInterface: the handle it returned. The others: their argument.
    uint32_t handle = 0;
    // SendCommand only.
    uint32_t command = 0;
    void* input = nullptr;
    void* output = nullptr;
    // GetInterface: the handle again. The others: the slot's result.
    uint32_t result = 0;
};

class CallLog {
  public:
    CallLog();
    ~CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    // Appends one entry, stamped with the time of completion; `entered` is
    // the call's place among the thread's entries into the host. Owner only.
    // Throws std::bad_alloc (nothing added).
    void Append(const CallRecord& record, uint64_t entered);
    // Entries that the log still shows (appended and not cleared).
    size_t Shown() const { return size_.load() - cleared_.load(); }
    // Hides every entry appended so far.
    void MarkCleared() { cleared_.store(size_.load()); }

  private:
    // One entry: the record (its sequence number not yet given), its place
    // among the calling thread's entries into the host, and when the call
    // completed.
    struct Entry {
        CallRecord record;
        uint64_t entered;
        std::chrono::steady_clock::time_point completed;
    };
    static_assert(std::is_trivially_copyable<Entry>::value &&
                      std::is_trivially_destructible<Entry>::value,
                  "log entries are written into raw storage");

  public:
    // The entries of several parts, merged into the order of the log.
    class Gathered {
      public:
        // Adds the entries of `part`, the log of the host's `thread`-th
        // calling thread.
        void Add(const CallLog& part, size_t thread);
        // Every entry gathered in order of completion, across threads by
        // the time of completion, with its sequence number: counted over
        // every entry (cleared ones too) in order of entry, by the time of
        // entry and within a thread by its own count. Cleared entries are
        // left out.
        std::vector<CallRecord> Ordered();

      private:
        struct Item {
            const Entry* entry;
            size_t thread;
            size_t at;  // within the thread
            bool shown;
            uint64_t sequence;
        };
        std::vector<Item> items_;
    };

  private:
    static constexpr size_t kChunkEntries = 512;

    // One chunk of entries; its storage is left untouched until an entry is
    // written there.
    struct Chunk {
        alignas(Entry) unsigned char storage[sizeof(Entry) * kChunkEntries];
        std::atomic<Chunk*> next{nullptr};  // written by the owner (release)

        const Entry& At(size_t i) const;
    };

    Chunk* const first_;  // owned, with the chain behind it
    Chunk* tail_;         // written and read by the owner only
    // Entries appended; written by the owner (release) after the entry.
    std::atomic<size_t> size_{0};
    // Entries below this one are cleared; written under the host's lock of
    // its list of parts.
    std::atomic<size_t> cleared_{0};
};

}  // namespace refhost

#endif  // REFHOST_CALL_LOG_H_
