// ReferenceHost: the table slots, routing, call log and balance tracking.
#include "refhost/reference_host.h"

#include <stddef.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <sstream>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace refhost {

static_assert(std::is_standard_layout<ReferenceHost>::value,
              "the table must be pointer-interconvertible with its host");

const char* SlotName(Slot slot) {
    switch (slot) {
        case Slot::GetInterface:
            return "GetInterface";
        case Slot::ReleaseInterface:
            return "ReleaseInterface";
        case Slot::SendCommand:
            return "SendCommand";
    }
    return "?";
}

namespace {

// What a handle leads to: a handler or an interface of a loaded module.
struct Target {
    uint32_t moduleId = 0;
    uint32_t interfaceId = 0;
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<LoadedModule> module;

    bool valid() const { return handler != nullptr || module != nullptr; }
};

struct OpenHandle {
    Target target;
    std::thread::id owner;  // thread that called GetInterface
    uint32_t sends = 0;
};

// A mismatch found while it happened. `strict` ones count only when the
// matching BalanceOption asks for them.
enum class ProblemKind { Always, ExtraSend, OtherThread };

struct Problem {
    ProblemKind kind;
    std::string text;
};

// Beyond this many stored problems only the count goes up.
constexpr size_t kMaxStoredProblems = 200;

std::string Describe(const std::thread::id& id) {
    std::ostringstream out;
    out << id;
    return out.str();
}

std::string DescribeTarget(uint32_t moduleId, uint32_t interfaceId) {
    return "(" + std::to_string(moduleId) + ", " + std::to_string(interfaceId) + ")";
}

}  // namespace

// Concurrent slot calls do not serialise on a lock that they share: each
// calling thread has a state of its own in the host (ThreadState, found
// through a thread-local cache), which holds its part of the call log (an
// append-only list of chunks that only that thread writes, published to
// readers entry by entry), its counters, the block of handle numbers it
// gives out next, and its copy of the handler routes. Handlers are routed
// through an immutable table that registration replaces as a whole; a thread
// checks one version number to keep using its copy. Open handles sit in
// shards by handle block, so that a thread's handles land in a shard that
// other threads rarely touch.
//
// Lock order: routeLock; then a handle shard (one at a time); then
// threadsLock; then problemLock; waitLock last. No lock is held while
// anything outside the host is called.
constexpr size_t kShards = 64;
// Handle numbers that a thread takes from the host's counter at once.
constexpr uint32_t kHandleBlock = 64;
// Log entries per chunk.
constexpr size_t kChunkEntries = 512;

// Serial numbers of hosts, so that a thread-local cache never mistakes a new
// host at an old address for the old one.
std::atomic<uint64_t> nextHostSerial{1};

struct ReferenceHost::Impl {
    // Handlers by (module ID << 32 | interface ID).
    using HandlerMap = std::unordered_map<uint64_t, std::shared_ptr<const Handler>>;
    static uint64_t Key(uint32_t moduleId, uint32_t interfaceId) {
        return static_cast<uint64_t>(moduleId) << 32 | interfaceId;
    }

    // The handlers as published: immutable, replaced as a whole under
    // routeLock. guarded by routeLock
    std::shared_ptr<const HandlerMap> handlers = std::make_shared<const HandlerMap>();
    // handlers' version, readable without the lock; written under routeLock.
    std::atomic<uint64_t> handlersVersion{1};
    // guarded by routeLock (shared for lookups)
    mutable std::shared_mutex routeLock;
    std::map<uint32_t, std::shared_ptr<LoadedModule>> modules;

    const uint64_t serial = nextHostSerial.fetch_add(1);

    // One entry of the log: a record with its completion number.
    using Entry = std::pair<uint64_t, CallRecord>;
    static_assert(std::is_trivially_copyable<CallRecord>::value &&
                      std::is_trivially_destructible<Entry>::value,
                  "entries are written into raw storage");

    // One chunk of a thread's log. Entries below `count` are complete and
    // never change (a clear only moves the host's watermark); the storage
    // above is left untouched until an entry is written there.
    struct Chunk {
        alignas(Entry) unsigned char storage[sizeof(Entry) * kChunkEntries];
        std::atomic<size_t> count{0};       // written by the owner (release)
        std::atomic<Chunk*> next{nullptr};  // written by the owner (release)

        const Entry& At(size_t i) const {
            return *std::launder(reinterpret_cast<const Entry*>(storage) + i);
        }
    };

    // What one calling thread keeps in this host. Created on the thread's
    // first call, freed with the host.
    struct ThreadState {
        std::thread::id thread;  // fixed at creation
        Chunk* const first;      // fixed at creation; owned
        Chunk* tail;             // written and read by the owner only
        // The block of handle numbers the thread gives out next:
        // [nextHandle, endHandle). Written by the owner; read by others only
        // to tell a handle that was never given from one released.
        std::atomic<uint32_t> nextHandle{0};
        std::atomic<uint32_t> endHandle{0};
        // Written by the owner only; summed by readers.
        std::atomic<uint64_t> handlesGiven{0};
        std::atomic<uint64_t> zeroGiven{0};     // GetInterface results of 0
        std::atomic<uint64_t> zeroReleases{0};  // ReleaseInterface(0) calls
        // The owner's copy of `handlers`; owner only.
        std::shared_ptr<const HandlerMap> routes;
        uint64_t routesVersion = 0;

        explicit ThreadState(std::thread::id id) : thread(id), first(new Chunk()), tail(first) {}
        ~ThreadState() {
            for (Chunk* at = first; at != nullptr;) {
                Chunk* next = at->next.load(std::memory_order_relaxed);
                delete at;
                at = next;
            }
        }
        ThreadState(const ThreadState&) = delete;
        ThreadState& operator=(const ThreadState&) = delete;

        // Appends one complete entry. Throws std::bad_alloc (nothing added).
        void Append(uint64_t completion, const CallRecord& record) {
            size_t count = tail->count.load(std::memory_order_relaxed);
            if (count == kChunkEntries) {
                Chunk* grown = new Chunk();
                tail->next.store(grown, std::memory_order_release);
                tail = grown;
                count = 0;
            }
            new (tail->storage + count * sizeof(Entry)) Entry(completion, record);
            tail->count.store(count + 1, std::memory_order_release);
        }
    };

    // Every thread that has called the host, in order of first call; the
    // states themselves are not guarded by it (see ThreadState).
    // guarded by threadsLock
    mutable std::mutex threadsLock;
    std::vector<std::unique_ptr<ThreadState>> threads;

    // Handles given out and not yet released, in the shard of their block.
    struct alignas(64) HandleShard {
        mutable std::mutex lock;
        std::vector<std::pair<uint32_t, OpenHandle>> open;  // guarded by lock
    };
    HandleShard handleShards[kShards];
    // The first handle number of the next block to give out (0 is skipped).
    std::atomic<uint32_t> nextHandleBlock{1};
    // GetInterface results of 0 on a thread that could not get its state.
    std::atomic<uint64_t> zeroGivenUnowned{0};

    mutable std::mutex problemLock;
    std::vector<Problem> problems;  // guarded by problemLock
    // Problems past kMaxStoredProblems, by kind. guarded by problemLock
    uint64_t droppedProblems[3] = {0, 0, 0};

    std::atomic<uint64_t> nextCompletion{1};
    // Entries completed below this number are cleared.
    std::atomic<uint64_t> clearedBelow{0};
    // Notified after a recorded call while someone waits; waited on with
    // waitLock.
    mutable std::mutex waitLock;
    mutable std::condition_variable logChanged;
    mutable std::atomic<uint32_t> waiters{0};

    // Entry order of slot calls.
    std::atomic<uint64_t> nextSequence{1};

    HandleShard& ShardOf(uint32_t handle) {
        return handleShards[(handle / kHandleBlock) % kShards];
    }

    // The calling thread's state. Throws std::bad_alloc on its first call
    // when there is no memory.
    ThreadState& Mine() {
        struct Cache {
            uint64_t serial = 0;
            ThreadState* state = nullptr;
        };
        thread_local Cache cache;
        if (cache.serial == serial) return *cache.state;
        const std::thread::id self = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(threadsLock);
        ThreadState* found = nullptr;
        // A thread that alternates between hosts, or a new thread with the
        // number of one that has ended (which writes its state no more).
        for (const std::unique_ptr<ThreadState>& state : threads) {
            if (state->thread == self) found = state.get();
        }
        if (found == nullptr) {
            threads.reserve(threads.size() + 1);
            threads.push_back(std::make_unique<ThreadState>(self));
            found = threads.back().get();
        }
        cache.serial = serial;
        cache.state = found;
        return *found;
    }

    // The calling thread's copy of the handler routes, renewed when a
    // registration has replaced them.
    const HandlerMap& Routes(ThreadState& mine) {
        const uint64_t version = handlersVersion.load(std::memory_order_acquire);
        if (mine.routesVersion != version) {
            std::shared_ptr<const HandlerMap> current;
            {
                std::shared_lock<std::shared_mutex> guard(routeLock);
                current = handlers;
                mine.routesVersion = handlersVersion.load(std::memory_order_relaxed);
            }
            mine.routes.swap(current);  // the old copy goes without the lock
        }
        return *mine.routes;
    }

    // Publishes a changed copy of the handlers. Caller holds routeLock
    // exclusively.
    void PublishHandlersLocked(std::shared_ptr<const HandlerMap> next) {
        handlers = std::move(next);
        handlersVersion.fetch_add(1, std::memory_order_release);
    }

    CallRecord Begin(Slot slot) {
        CallRecord record;
        record.sequence = nextSequence.fetch_add(1, std::memory_order_relaxed);
        record.slot = slot;
        record.thread = std::this_thread::get_id();
        record.time = std::chrono::steady_clock::now();
        return record;
    }

    void AddProblem(ProblemKind kind, std::string text) {
        std::lock_guard<std::mutex> guard(problemLock);
        if (problems.size() < kMaxStoredProblems) {
            problems.push_back(Problem{kind, std::move(text)});
        } else {
            ++droppedProblems[static_cast<int>(kind)];
        }
    }

    // True when GetInterface gave `handle` at some time: below the blocks
    // handed to threads and not in the part of a block that its thread has
    // not given yet.
    bool IssuedBefore(uint32_t handle) const {
        if (handle == 0 || handle >= nextHandleBlock.load()) return false;
        std::lock_guard<std::mutex> guard(threadsLock);
        for (const std::unique_ptr<ThreadState>& state : threads) {
            if (handle >= state->nextHandle.load() && handle < state->endHandle.load())
                return false;
        }
        return true;
    }

    uint32_t NewHandle(ThreadState& mine) {
        uint32_t handle = mine.nextHandle.load(std::memory_order_relaxed);
        if (handle == mine.endHandle.load(std::memory_order_relaxed)) {
            handle = nextHandleBlock.fetch_add(kHandleBlock);
            mine.endHandle.store(handle + kHandleBlock, std::memory_order_relaxed);
        }
        if (handle == 0) ++handle;  // the counter went round
        mine.nextHandle.store(handle + 1, std::memory_order_relaxed);
        return handle;
    }

    void Finish(ThreadState& mine, const CallRecord& record) {
        mine.Append(nextCompletion.fetch_add(1), record);
        if (waiters.load() != 0) {
            std::lock_guard<std::mutex> guard(waitLock);
            logChanged.notify_all();
        }
    }

    // Calls `visit` with every entry of the log that is not cleared, thread
    // by thread.
    template <typename Visit>
    void ForEachEntry(Visit visit) const {
        const uint64_t cleared = clearedBelow.load();
        std::lock_guard<std::mutex> guard(threadsLock);
        for (const std::unique_ptr<ThreadState>& state : threads) {
            for (const Chunk* at = state->first; at != nullptr;
                 at = at->next.load(std::memory_order_acquire)) {
                const size_t count = at->count.load(std::memory_order_acquire);
                for (size_t i = 0; i < count; ++i) {
                    if (at->At(i).first >= cleared) visit(at->At(i));
                }
            }
        }
    }

    // The whole log in order of completion.
    std::vector<CallRecord> Log() const {
        std::vector<std::pair<uint64_t, CallRecord>> all;
        ForEachEntry(
            [&all](const std::pair<uint64_t, CallRecord>& entry) { all.push_back(entry); });
        std::sort(all.begin(), all.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<CallRecord> out;
        out.reserve(all.size());
        for (auto& entry : all) out.push_back(std::move(entry.second));
        return out;
    }

    size_t LogSize() const {
        size_t size = 0;
        ForEachEntry([&size](const std::pair<uint64_t, CallRecord>&) { ++size; });
        return size;
    }

    // Entries stay in memory until the host goes; the log no longer shows
    // them.
    void ClearLog() { clearedBelow.store(nextCompletion.load()); }

    std::vector<CallRecord> Filter(const std::function<bool(const CallRecord&)>& keep) const {
        std::vector<CallRecord> out;
        for (CallRecord& record : Log()) {
            if (keep(record)) {
                out.push_back(std::move(record));
            }
        }
        return out;
    }

    size_t OpenCount() const {
        size_t count = 0;
        for (const HandleShard& shard : handleShards) {
            std::lock_guard<std::mutex> guard(shard.lock);
            count += shard.open.size();
        }
        return count;
    }

    // Sums a per-thread counter.
    uint64_t Sum(std::atomic<uint64_t> ThreadState::*counter) const {
        uint64_t sum = 0;
        std::lock_guard<std::mutex> guard(threadsLock);
        for (const std::unique_ptr<ThreadState>& state : threads) sum += ((*state).*counter).load();
        return sum;
    }

    std::vector<std::string> Mismatches(const BalanceOptions& options) const;
};

namespace {

// Counts one on the owner's counter (only the owner writes it).
void Bump(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Finds `handle` in a shard's open handles. Caller holds the shard's lock.
std::vector<std::pair<uint32_t, OpenHandle>>::iterator FindOpen(
    std::vector<std::pair<uint32_t, OpenHandle>>& open, uint32_t handle) {
    // The latest handles are the likeliest.
    for (auto it = open.end(); it != open.begin();) {
        --it;
        if (it->first == handle) return it;
    }
    return open.end();
}

// Removes an entry found by FindOpen. Caller holds the shard's lock.
void EraseOpen(std::vector<std::pair<uint32_t, OpenHandle>>& open,
               std::vector<std::pair<uint32_t, OpenHandle>>::iterator it) {
    if (it + 1 != open.end()) *it = std::move(open.back());
    open.pop_back();
}

}  // namespace

namespace {

uint32_t SlotGetInterface(HostServicesTable* table, uint32_t moduleId, uint32_t interfaceId) {
    ReferenceHost* host = ReferenceHost::FromTable(table);
    return host == nullptr ? 0 : host->GetInterface(moduleId, interfaceId);
}

uint32_t SlotReleaseInterface(HostServicesTable* table, uint32_t handle) {
    ReferenceHost* host = ReferenceHost::FromTable(table);
    return host == nullptr ? kHostUnknownHandle : host->ReleaseInterface(handle);
}

uint32_t SlotSendCommand(HostServicesTable* table, uint32_t handle, uint32_t command, void* input,
                         void* output) {
    ReferenceHost* host = ReferenceHost::FromTable(table);
    return host == nullptr ? kHostUnknownHandle : host->SendCommand(handle, command, input, output);
}

}  // namespace

ReferenceHost::ReferenceHost() : impl_(new Impl()) {
    table_.GetInterface = &SlotGetInterface;
    table_.ReleaseInterface = &SlotReleaseInterface;
    table_.SendCommand = &SlotSendCommand;
}

ReferenceHost::~ReferenceHost() {
    std::map<uint32_t, std::shared_ptr<LoadedModule>> modules;
    {
        std::unique_lock<std::shared_mutex> guard(impl_->routeLock);
        modules.swap(impl_->modules);
    }
    for (auto& entry : modules) {
        if (entry.second->initialized()) {
            entry.second->Uninitialize();
        }
    }
    modules.clear();
    delete impl_;
}

ReferenceHost* ReferenceHost::FromTable(HostServicesTable* table) {
    // The table is the first member of a standard-layout host.
    return reinterpret_cast<ReferenceHost*>(table);
}

void ReferenceHost::RegisterInterface(uint32_t moduleId, uint32_t interfaceId, Handler handler) {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::shared_ptr<const Impl::HandlerMap> old;
    {
        std::unique_lock<std::shared_mutex> guard(impl_->routeLock);
        auto next = std::make_shared<Impl::HandlerMap>(*impl_->handlers);
        (*next)[Impl::Key(moduleId, interfaceId)] = std::move(shared);
        old = impl_->handlers;
        impl_->PublishHandlersLocked(std::move(next));
    }
    // `old` (and whatever its handlers captured) goes without the lock.
}

bool ReferenceHost::UnregisterInterface(uint32_t moduleId, uint32_t interfaceId) {
    std::shared_ptr<const Impl::HandlerMap> old;
    {
        std::unique_lock<std::shared_mutex> guard(impl_->routeLock);
        if (impl_->handlers->count(Impl::Key(moduleId, interfaceId)) == 0) {
            return false;
        }
        auto next = std::make_shared<Impl::HandlerMap>(*impl_->handlers);
        next->erase(Impl::Key(moduleId, interfaceId));
        old = impl_->handlers;
        impl_->PublishHandlersLocked(std::move(next));
    }
    return true;
}

std::shared_ptr<LoadedModule> ReferenceHost::LoadModule(const std::string& path,
                                                        std::string* error) {
    std::shared_ptr<LoadedModule> module = LoadedModule::Open(path, error);
    if (module == nullptr) {
        return nullptr;
    }
    {
        std::unique_lock<std::shared_mutex> guard(impl_->routeLock);
        auto inserted = impl_->modules.emplace(module->moduleId(), module);
        if (inserted.second) {
            return module;
        }
    }
    if (error != nullptr) {
        *error = "module '" + path + "' has module ID " + std::to_string(module->moduleId()) +
                 ", which a loaded module has already";
    }
    return nullptr;  // closes this opening of the library, outside the lock
}

std::shared_ptr<LoadedModule> ReferenceHost::Module(uint32_t moduleId) const {
    std::shared_lock<std::shared_mutex> guard(impl_->routeLock);
    auto it = impl_->modules.find(moduleId);
    return it == impl_->modules.end() ? nullptr : it->second;
}

bool ReferenceHost::UnloadModule(uint32_t moduleId) {
    std::shared_ptr<LoadedModule> module;
    {
        std::unique_lock<std::shared_mutex> guard(impl_->routeLock);
        auto it = impl_->modules.find(moduleId);
        if (it == impl_->modules.end()) {
            return false;
        }
        module = std::move(it->second);
        impl_->modules.erase(it);
    }
    module.reset();  // may uninitialise and close the module; no lock held
    return true;
}

void ReferenceHost::UnloadAllModules() {
    std::map<uint32_t, std::shared_ptr<LoadedModule>> modules;
    {
        std::unique_lock<std::shared_mutex> guard(impl_->routeLock);
        modules.swap(impl_->modules);
    }
    modules.clear();
}

uint32_t ReferenceHost::GetInterface(uint32_t moduleId, uint32_t interfaceId) {
    Impl::ThreadState* mine = nullptr;
    uint32_t handle = 0;       // given out, until the call fails
    bool zeroCounted = false;  // this call's 0 is counted already
    try {
        mine = &impl_->Mine();
        CallRecord record = impl_->Begin(Slot::GetInterface);
        record.moduleId = moduleId;
        record.interfaceId = interfaceId;
        Target target;
        target.moduleId = moduleId;
        target.interfaceId = interfaceId;
        const Impl::HandlerMap& routes = impl_->Routes(*mine);
        auto handler = routes.find(Impl::Key(moduleId, interfaceId));
        if (handler != routes.end()) {
            target.handler = handler->second;
        } else {
            std::shared_lock<std::shared_mutex> guard(impl_->routeLock);
            auto module = impl_->modules.find(moduleId);
            if (module != impl_->modules.end()) {
                target.module = module->second;
            }
        }
        // A module's interface exists when the module hands it out now.
        if (target.module != nullptr && target.module->QueryInterface(interfaceId) == nullptr) {
            target.module.reset();
        }
        if (target.valid()) {
            handle = impl_->NewHandle(*mine);
            Impl::HandleShard& shard = impl_->ShardOf(handle);
            {
                std::lock_guard<std::mutex> guard(shard.lock);
                shard.open.emplace_back(handle, OpenHandle{std::move(target), record.thread, 0});
            }
            Bump(mine->handlesGiven);
        } else {
            Bump(mine->zeroGiven);
            zeroCounted = true;
        }
        record.handle = handle;
        record.result = handle;
        impl_->Finish(*mine, record);
        return handle;
    } catch (...) {
        // Out of memory in the host: the caller gets 0, and the balance
        // counts it as a 0 given out (the caller releases 0 in turn).
        if (handle != 0) {
            Impl::HandleShard& shard = impl_->ShardOf(handle);
            OpenHandle taken;  // dropped after the lock
            bool found = false;
            {
                std::lock_guard<std::mutex> guard(shard.lock);
                auto it = FindOpen(shard.open, handle);
                if (it != shard.open.end()) {
                    taken = std::move(it->second);
                    EraseOpen(shard.open, it);
                    found = true;
                }
            }
            if (found) mine->handlesGiven.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!zeroCounted) {
            if (mine != nullptr) {
                Bump(mine->zeroGiven);
            } else {
                impl_->zeroGivenUnowned.fetch_add(1);
            }
        }
        return 0;
    }
}

uint32_t ReferenceHost::ReleaseInterface(uint32_t handle) {
    try {
        Impl::ThreadState& mine = impl_->Mine();
        CallRecord record = impl_->Begin(Slot::ReleaseInterface);
        record.handle = handle;
        Target released;  // dropped after the lock: may close a module
        if (handle == 0) {
            Bump(mine.zeroReleases);
            record.result = kHostSuccess;
        } else {
            Impl::HandleShard& shard = impl_->ShardOf(handle);
            std::lock_guard<std::mutex> guard(shard.lock);
            if (auto it = FindOpen(shard.open, handle); it != shard.open.end()) {
                released = std::move(it->second.target);
                if (it->second.owner != record.thread) {
                    impl_->AddProblem(ProblemKind::OtherThread,
                                      "handle " + std::to_string(handle) + " on " +
                                          DescribeTarget(released.moduleId, released.interfaceId) +
                                          " was released on thread " + Describe(record.thread) +
                                          ", not on thread " + Describe(it->second.owner) +
                                          " that got it");
                }
                EraseOpen(shard.open, it);
                record.moduleId = released.moduleId;
                record.interfaceId = released.interfaceId;
                record.result = kHostSuccess;
            } else if (impl_->IssuedBefore(handle)) {
                impl_->AddProblem(ProblemKind::Always, "handle " + std::to_string(handle) +
                                                           " was released again on thread " +
                                                           Describe(record.thread));
                record.result = kHostReleasedHandle;
            } else {
                impl_->AddProblem(ProblemKind::Always,
                                  "ReleaseInterface with handle " + std::to_string(handle) +
                                      ", which GetInterface never gave, on thread " +
                                      Describe(record.thread));
                record.result = kHostUnknownHandle;
            }
        }
        impl_->Finish(mine, record);
        return record.result;
    } catch (...) {
        return kHostInternalError;
    }
}

uint32_t ReferenceHost::SendCommand(uint32_t handle, uint32_t command, void* input, void* output) {
    try {
        Impl::ThreadState& mine = impl_->Mine();
        CallRecord record = impl_->Begin(Slot::SendCommand);
        record.handle = handle;
        record.command = command;
        record.input = input;
        record.output = output;
        Target target;
        {
            auto what = [command] { return "SendCommand " + std::to_string(command); };
            Impl::HandleShard& shard = impl_->ShardOf(handle);
            std::lock_guard<std::mutex> guard(shard.lock);
            if (handle == 0) {
                impl_->AddProblem(ProblemKind::Always,
                                  what() + " with handle 0 on thread " + Describe(record.thread));
                record.result = kHostNullHandle;
            } else if (auto it = FindOpen(shard.open, handle); it != shard.open.end()) {
                OpenHandle& open = it->second;
                target = open.target;
                record.moduleId = target.moduleId;
                record.interfaceId = target.interfaceId;
                if (++open.sends == 2) {
                    impl_->AddProblem(ProblemKind::ExtraSend,
                                      what() + " was a second SendCommand on handle " +
                                          std::to_string(handle) + " to " +
                                          DescribeTarget(target.moduleId, target.interfaceId));
                }
                if (open.owner != record.thread) {
                    impl_->AddProblem(ProblemKind::OtherThread,
                                      what() + " on handle " + std::to_string(handle) +
                                          " came from thread " + Describe(record.thread) +
                                          ", not from thread " + Describe(open.owner) +
                                          " that got it");
                }
            } else if (impl_->IssuedBefore(handle)) {
                impl_->AddProblem(ProblemKind::Always,
                                  what() + " on handle " + std::to_string(handle) +
                                      " after its release, on thread " + Describe(record.thread));
                record.result = kHostReleasedHandle;
            } else {
                impl_->AddProblem(ProblemKind::Always,
                                  what() + " on handle " + std::to_string(handle) +
                                      ", which GetInterface never gave, on thread " +
                                      Describe(record.thread));
                record.result = kHostUnknownHandle;
            }
        }
        if (target.handler != nullptr) {
            try {
                record.result = (*target.handler)(command, input, output);
            } catch (...) {
                record.result = kHostHandlerFailed;
            }
        } else if (target.module != nullptr) {
            ICommonPluginInterface* iface = target.module->QueryInterface(target.interfaceId);
            record.result = iface == nullptr
                                ? kHostNoTarget
                                : target.module->CallFunc(iface, command, input,
                                                          reinterpret_cast<uintptr_t>(output));
        }
        uint32_t result = record.result;
        impl_->Finish(mine, record);
        return result;
    } catch (...) {
        return kHostInternalError;
    }
}

std::vector<CallRecord> ReferenceHost::Calls() const {
    return impl_->Log();
}

std::vector<CallRecord> ReferenceHost::CallsOf(Slot slot) const {
    return impl_->Filter([slot](const CallRecord& r) { return r.slot == slot; });
}

std::vector<CallRecord> ReferenceHost::SendsOf(uint32_t command) const {
    return impl_->Filter([command](const CallRecord& r) {
        return r.slot == Slot::SendCommand && r.command == command;
    });
}

std::vector<CallRecord> ReferenceHost::SendsTo(uint32_t moduleId, uint32_t interfaceId) const {
    return impl_->Filter([moduleId, interfaceId](const CallRecord& r) {
        return r.slot == Slot::SendCommand && r.handle != 0 && r.moduleId == moduleId &&
               r.interfaceId == interfaceId;
    });
}

size_t ReferenceHost::CallCount() const {
    return impl_->LogSize();
}

void ReferenceHost::ClearCalls() {
    impl_->ClearLog();
}

bool ReferenceHost::WaitForCalls(
    const std::function<bool(const std::vector<CallRecord>&)>& predicate,
    std::chrono::milliseconds timeout) const {
    ++impl_->waiters;
    bool met = false;
    {
        std::unique_lock<std::mutex> guard(impl_->waitLock);
        met = impl_->logChanged.wait_for(guard, timeout, [&] { return predicate(impl_->Log()); });
    }
    --impl_->waiters;
    return met;
}

bool ReferenceHost::WaitForSends(uint32_t command, size_t count,
                                 std::chrono::milliseconds timeout) const {
    return WaitForCalls(
        [command, count](const std::vector<CallRecord>& log) {
            size_t seen = static_cast<size_t>(
                std::count_if(log.begin(), log.end(), [command](const CallRecord& r) {
                    return r.slot == Slot::SendCommand && r.command == command;
                }));
            return seen >= count;
        },
        timeout);
}

std::vector<std::string> ReferenceHost::Impl::Mismatches(const BalanceOptions& options) const {
    std::vector<std::string> lines;
    std::map<uint32_t, OpenHandle> open;
    for (const HandleShard& shard : handleShards) {
        std::lock_guard<std::mutex> guard(shard.lock);
        open.insert(shard.open.begin(), shard.open.end());
    }
    for (const auto& entry : open) {
        const uint32_t handle = entry.first;
        const OpenHandle& h = entry.second;
        lines.push_back("handle " + std::to_string(handle) + " on " +
                        DescribeTarget(h.target.moduleId, h.target.interfaceId) +
                        " from GetInterface on thread " + Describe(h.owner) +
                        " was never released");
    }
    const uint64_t zeroGiven = Sum(&ThreadState::zeroGiven) + zeroGivenUnowned.load();
    const uint64_t zeroReleases = Sum(&ThreadState::zeroReleases);
    std::lock_guard<std::mutex> guard(problemLock);
    if (zeroGiven != zeroReleases) {
        lines.push_back("GetInterface returned 0 " + std::to_string(zeroGiven) +
                        " times, but ReleaseInterface(0) was called " +
                        std::to_string(zeroReleases) + " times");
    }
    auto counts = [&](ProblemKind kind) {
        return kind == ProblemKind::Always ||
               (kind == ProblemKind::ExtraSend && options.atMostOneSendPerHandle) ||
               (kind == ProblemKind::OtherThread && options.sameThreadPerHandle);
    };
    for (const Problem& problem : problems) {
        if (counts(problem.kind)) {
            lines.push_back(problem.text);
        }
    }
    uint64_t dropped = 0;
    for (ProblemKind kind :
         {ProblemKind::Always, ProblemKind::ExtraSend, ProblemKind::OtherThread}) {
        if (counts(kind)) {
            dropped += droppedProblems[static_cast<int>(kind)];
        }
    }
    if (dropped != 0) {
        lines.push_back("... and " + std::to_string(dropped) + " more");
    }
    return lines;
}

bool ReferenceHost::IsBalanced(const BalanceOptions& options) const {
    return impl_->Mismatches(options).empty();
}

std::string ReferenceHost::BalanceReport(const BalanceOptions& options) const {
    std::vector<std::string> lines;
    uint64_t given = 0;
    lines = impl_->Mismatches(options);
    given = impl_->Sum(&Impl::ThreadState::handlesGiven);
    if (lines.empty()) {
        return "balanced (" + std::to_string(given) + " handles given and released)";
    }
    std::string report = "not balanced:";
    for (const std::string& line : lines) {
        report += "\n  " + line;
    }
    return report;
}

size_t ReferenceHost::OpenHandleCount() const {
    return impl_->OpenCount();
}

// --- RecordingSubscriber ----------------------------------------------------

struct RecordingSubscriber::State {
    State(size_t bytes, uint32_t reply) : inputBytes(bytes), result(reply) {}

    const size_t inputBytes;  // fixed at construction
    const uint32_t result;    // fixed at construction

    mutable std::mutex lock;
    // Notified when a delivery completes; waited on with `lock`.
    mutable std::condition_variable changed;
    // In order of arrival. guarded by lock
    std::vector<Delivery> deliveries;
    // Deliveries whose action has returned. guarded by lock
    size_t completed = 0;
    // guarded by lock; copied out and called without it
    std::shared_ptr<const Action> action;
};

RecordingSubscriber::RecordingSubscriber(size_t inputBytes, uint32_t result)
    : state_(std::make_shared<State>(inputBytes, result)) {}

Handler RecordingSubscriber::AsHandler() const {
    std::shared_ptr<State> state = state_;
    return [state](uint32_t command, void* input, void* output) -> uint32_t {
        Delivery delivery;
        delivery.command = command;
        delivery.input = input;
        delivery.output = output;
        delivery.thread = std::this_thread::get_id();
        if (input != nullptr && state->inputBytes != 0) {
            const uint8_t* bytes = static_cast<const uint8_t*>(input);
            delivery.inputCopy.assign(bytes, bytes + state->inputBytes);
        }
        std::shared_ptr<const Action> action;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->deliveries.push_back(std::move(delivery));
            action = state->action;
        }
        if (action != nullptr && *action) {
            (*action)(command, input, output);
        }
        {
            std::lock_guard<std::mutex> guard(state->lock);
            ++state->completed;
        }
        state->changed.notify_all();
        return state->result;
    };
}

void RecordingSubscriber::SetAction(Action action) {
    auto shared = std::make_shared<const Action>(std::move(action));
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->action = std::move(shared);
}

std::vector<RecordingSubscriber::Delivery> RecordingSubscriber::Deliveries() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->deliveries;
}

std::vector<uint32_t> RecordingSubscriber::Commands() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    std::vector<uint32_t> commands;
    for (const Delivery& delivery : state_->deliveries) {
        commands.push_back(delivery.command);
    }
    return commands;
}

size_t RecordingSubscriber::Count() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->completed;
}

bool RecordingSubscriber::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->changed.wait_for(guard, timeout, [&] { return state_->completed >= count; });
}

void RecordingSubscriber::Clear() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->deliveries.clear();
    state_->completed = 0;
}

}  // namespace refhost
