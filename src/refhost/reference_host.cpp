// ReferenceHost: the table slots, routing to handlers and modules, and the
// handles each calling thread holds.
#include "refhost/reference_host.h"

#include <stddef.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/mutex.h"
#include "platform/mutex_lock.h"
#include "platform/reader_lock.h"
#include "platform/thread_annotations.h"
#include "platform/unique_lock.h"

namespace refhost {

static_assert(std::is_standard_layout<ReferenceHost>::value,
              "the table must be pointer-interconvertible with its host");

namespace {

// What a handle leads to: a handler or an interface of a loaded module.
struct Target {
    uint32_t moduleId = 0;
    uint32_t interfaceId = 0;
    // The host keeps every handler it was given until it goes, so a handle
    // holds it without a reference count.
    const Handler* handler = nullptr;
    std::shared_ptr<LoadedModule> module;

    bool valid() const { return handler != nullptr || module != nullptr; }
};

struct OpenHandle {
    uint32_t handle = 0;
    Target target;
    std::thread::id owner;  // thread that called GetInterface
    uint32_t sends = 0;
    // Its ReleaseInterface has come and is being recorded; it is taken out
    // once recorded. Such a handle counts as released.
    bool released = false;
};

// Handle numbers that a thread takes from the host's counter at once.
constexpr uint32_t kHandleBlock = 64;
// Serial numbers of hosts, so that a thread-local cache never mistakes a new
// host at an old address for the old one.
std::atomic<uint64_t> nextHostSerial{1};

}  // namespace

// Concurrent slot calls share no lock and, but for the entry number, write
// nothing shared: each calling thread has a state of its own in the host
// (ThreadState, found through a thread-local cache) with its part of the
// call log (an append-only list of chunks that only that thread writes,
// published to readers entry by entry), the handles it got and has not
// released, the block of handle numbers it gives out next, its counters, and
// its copy of the handler routes. Handlers are routed through an immutable
// table that registration replaces as a whole; a thread checks one version
// number to keep using its copy. The log is merged across threads by the
// time each call completed (within one thread, by the order of completion).
//
// Lock order: routeLock; then threadsLock; then a thread's handleLock; then
// the balance's lock. waitLock is taken with no other lock held; a waiter's
// predicate runs under it and reads the log (threadsLock). Otherwise no lock
// is held while anything outside the host is called.
struct ReferenceHost::Impl {
    // Handlers by (module ID << 32 | interface ID).
    using HandlerMap = std::unordered_map<uint64_t, const Handler*>;
    static uint64_t Key(uint32_t moduleId, uint32_t interfaceId) {
        return static_cast<uint64_t>(moduleId) << 32 | interfaceId;
    }

    mutable platform::SharedMutex routeLock
        BROKER_ACQUIRED_BEFORE(threadsLock);  // shared for lookups
    // The handlers as published: immutable, replaced as a whole.
    std::shared_ptr<const HandlerMap> handlers BROKER_GUARDED_BY(routeLock) =
        std::make_shared<const HandlerMap>();
    // handlers' version, readable without the lock; written under routeLock.
    std::atomic<uint64_t> handlersVersion{1};
    // Every handler registered since the host began, replaced and
    // unregistered ones too; freed with the host.
    std::vector<std::unique_ptr<const Handler>> keptHandlers BROKER_GUARDED_BY(routeLock);
    std::map<uint32_t, std::shared_ptr<LoadedModule>> modules BROKER_GUARDED_BY(routeLock);
    // Set before the first slot call, read-only afterwards (no lock).
    ModuleCallHook moduleCallHook;

    const uint64_t serial = nextHostSerial.fetch_add(1);

    // What one calling thread keeps in this host. Created on the thread's
    // first call, freed with the host.
    struct ThreadState {
        const std::thread::id thread;
        const size_t index;  // place in `threads`
        CallLog log;         // appended by the owner only
        // The block of handle numbers the thread gives out next:
        // [nextHandle, endHandle). Written by the owner; read by others only
        // to tell a handle that was never given from one released.
        std::atomic<uint32_t> nextHandle{0};
        std::atomic<uint32_t> endHandle{0};
        // Written by the owner only; summed by readers.
        std::atomic<uint64_t> handlesGiven{0};
        std::atomic<uint64_t> zeroGiven{0};     // GetInterface results of 0
        std::atomic<uint64_t> zeroReleases{0};  // ReleaseInterface(0) calls
        // Slot calls that the thread has entered; owner only.
        uint64_t entered = 0;
        // The owner's copy of `handlers`; owner only.
        std::shared_ptr<const HandlerMap> routes;
        uint64_t routesVersion = 0;
        // Handles this thread got and nobody has released yet. Other threads
        // look here only for a handle that is not theirs.
        mutable platform::Mutex handleLock;
        std::vector<OpenHandle> open BROKER_GUARDED_BY(handleLock);

        ThreadState(std::thread::id id, size_t at) : thread(id), index(at) {}
        ThreadState(const ThreadState&) = delete;
        ThreadState& operator=(const ThreadState&) = delete;

        // The open handle `handle` of this thread, or null.
        // `released`: one whose release is being recorded instead.
        OpenHandle* FindLocked(uint32_t handle, bool released = false) BROKER_REQUIRES(handleLock) {
            // The latest handles are the likeliest.
            for (auto it = open.rbegin(); it != open.rend(); ++it) {
                if (it->handle == handle && it->released == released) return &*it;
            }
            return nullptr;
        }
        // Removes an entry that FindLocked returned.
        void EraseLocked(OpenHandle* entry) BROKER_REQUIRES(handleLock) {
            if (entry != &open.back()) *entry = std::move(open.back());
            open.pop_back();
        }
    };

    // Every thread that has called the host, in order of first call; the
    // states themselves are not guarded by it (see ThreadState).
    mutable platform::Mutex threadsLock;
    std::vector<std::unique_ptr<ThreadState>> threads BROKER_GUARDED_BY(threadsLock);

    // The first handle number of the next block to give out (0 is skipped).
    std::atomic<uint32_t> nextHandleBlock{1};
    // GetInterface results of 0 on a thread that could not get its state.
    std::atomic<uint64_t> zeroGivenUnowned{0};

    HandleBalance balance;  // locks itself

    // Notified after a recorded call while someone waits; waited on with
    // waitLock.
    mutable platform::Mutex waitLock;
    mutable std::condition_variable logChanged;
    mutable std::atomic<uint32_t> waiters{0};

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
        platform::MutexLock guard(threadsLock);
        ThreadState* found = nullptr;
        // A thread that alternates between hosts, or a new thread with the
        // number of one that has ended (which writes its state no more).
        for (const std::unique_ptr<ThreadState>& state : threads) {
            if (state->thread == self) found = state.get();
        }
        if (found == nullptr) {
            threads.reserve(threads.size() + 1);
            threads.push_back(std::make_unique<ThreadState>(self, threads.size()));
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
                platform::ReaderLock guard(routeLock);
                current = handlers;
                mine.routesVersion = handlersVersion.load(std::memory_order_relaxed);
            }
            mine.routes.swap(current);  // the old copy goes without the lock
        }
        return *mine.routes;
    }

    // Publishes a changed copy of the handlers.
    void PublishHandlersLocked(std::shared_ptr<const HandlerMap> next) BROKER_REQUIRES(routeLock) {
        handlers = std::move(next);
        handlersVersion.fetch_add(1, std::memory_order_release);
    }

    // Starts the record of a slot call; returns the call's place among the
    // thread's entries.
    static uint64_t Begin(ThreadState& mine, Slot slot, CallRecord& record) {
        record.slot = slot;
        record.thread = std::this_thread::get_id();
        record.time = std::chrono::steady_clock::now();
        return ++mine.entered;
    }

    // True when GetInterface gave `handle` at some time: below the blocks
    // handed to threads and not in the part of a block that its thread has
    // not given yet. Takes threadsLock.
    bool IssuedBefore(uint32_t handle) const {
        if (handle == 0 || handle >= nextHandleBlock.load()) return false;
        platform::MutexLock guard(threadsLock);
        for (const std::unique_ptr<ThreadState>& state : threads) {
            if (handle >= state->nextHandle.load() && handle < state->endHandle.load()) {
                return false;
            }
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

    // Runs `use` on the open handle `handle` under the lock of the thread
    // that holds it, this thread's first; false when no thread holds it.
    // `owned` tells whether it was this thread's. Takes threadsLock only for
    // a handle of another thread.
    // `released`: as FindLocked.
    template <typename Use>
    bool WithOpen(ThreadState& mine, uint32_t handle, Use use, bool released = false) {
        {
            platform::MutexLock guard(mine.handleLock);
            if (OpenHandle* open = mine.FindLocked(handle, released)) {
                use(mine, *open);
                return true;
            }
        }
        platform::MutexLock all(threadsLock);
        for (const std::unique_ptr<ThreadState>& state : threads) {
            if (state.get() == &mine) continue;
            platform::MutexLock guard(state->handleLock);
            if (OpenHandle* open = state->FindLocked(handle, released)) {
                use(*state, *open);
                return true;
            }
        }
        return false;
    }

    void Finish(ThreadState& mine, const CallRecord& record, uint64_t entered) {
        mine.log.Append(record, entered);
        if (waiters.load() != 0) {
            platform::MutexLock guard(waitLock);
            logChanged.notify_all();
        }
    }

    // The whole log in order of completion (see CallLog::Gathered).
    std::vector<CallRecord> Log() const {
        CallLog::Gathered gathered;
        {
            platform::MutexLock guard(threadsLock);
            for (const std::unique_ptr<ThreadState>& state : threads) {
                gathered.Add(state->log, state->index);
            }
        }
        return gathered.Ordered();
    }

    size_t LogSize() const {
        size_t size = 0;
        platform::MutexLock guard(threadsLock);
        for (const std::unique_ptr<ThreadState>& state : threads) {
            size += state->log.Shown();
        }
        return size;
    }

    // Entries stay in memory until the host goes; the log no longer shows
    // them.
    void ClearLog() {
        platform::MutexLock guard(threadsLock);
        for (const std::unique_ptr<ThreadState>& state : threads) {
            state->log.MarkCleared();
        }
    }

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
        platform::MutexLock all(threadsLock);
        for (const std::unique_ptr<ThreadState>& state : threads) {
            platform::MutexLock guard(state->handleLock);
            for (const OpenHandle& h : state->open) count += h.released ? 0 : 1;
        }
        return count;
    }

    // Sums a per-thread counter.
    uint64_t Sum(std::atomic<uint64_t> ThreadState::*counter) const {
        uint64_t sum = 0;
        platform::MutexLock guard(threadsLock);
        for (const std::unique_ptr<ThreadState>& state : threads) sum += ((*state).*counter).load();
        return sum;
    }

    std::vector<std::string> Mismatches(const BalanceOptions& options) const;
};

namespace {

// Counts one on the owner's counter (only the owner writes it).
void Bump(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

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
        platform::MutexLock guard(impl_->routeLock);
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
    auto kept = std::make_unique<const Handler>(std::move(handler));
    std::shared_ptr<const Impl::HandlerMap> old;
    {
        platform::MutexLock guard(impl_->routeLock);
        auto next = std::make_shared<Impl::HandlerMap>(*impl_->handlers);
        (*next)[Impl::Key(moduleId, interfaceId)] = kept.get();
        impl_->keptHandlers.reserve(impl_->keptHandlers.size() + 1);
        impl_->keptHandlers.push_back(std::move(kept));
        old = impl_->handlers;
        impl_->PublishHandlersLocked(std::move(next));
    }
    // `old` goes without the lock.
}

bool ReferenceHost::UnregisterInterface(uint32_t moduleId, uint32_t interfaceId) {
    std::shared_ptr<const Impl::HandlerMap> old;
    {
        platform::MutexLock guard(impl_->routeLock);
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
        platform::MutexLock guard(impl_->routeLock);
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
    platform::ReaderLock guard(impl_->routeLock);
    auto it = impl_->modules.find(moduleId);
    return it == impl_->modules.end() ? nullptr : it->second;
}

bool ReferenceHost::UnloadModule(uint32_t moduleId) {
    std::shared_ptr<LoadedModule> module;
    {
        platform::MutexLock guard(impl_->routeLock);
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
        platform::MutexLock guard(impl_->routeLock);
        modules.swap(impl_->modules);
    }
    modules.clear();
}

void ReferenceHost::SetModuleCallHook(ModuleCallHook hook) {
    impl_->moduleCallHook = std::move(hook);
}

uint32_t ReferenceHost::GetInterface(uint32_t moduleId, uint32_t interfaceId) {
    Impl::ThreadState* mine = nullptr;
    uint32_t handle = 0;       // given out, until the call fails
    bool zeroCounted = false;  // this call's 0 is counted already
    try {
        mine = &impl_->Mine();
        CallRecord record;
        const uint64_t entered = Impl::Begin(*mine, Slot::GetInterface, record);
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
            platform::ReaderLock guard(impl_->routeLock);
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
            {
                platform::MutexLock guard(mine->handleLock);
                mine->open.push_back(OpenHandle{handle, std::move(target), record.thread, 0});
            }
            Bump(mine->handlesGiven);
        } else {
            Bump(mine->zeroGiven);
            zeroCounted = true;
        }
        record.handle = handle;
        record.result = handle;
        impl_->Finish(*mine, record, entered);
        return handle;
    } catch (...) {
        // Out of memory in the host: the caller gets 0, and the balance
        // counts it as a 0 given out (the caller releases 0 in turn).
        if (handle != 0) {
            OpenHandle taken;  // dropped after the lock
            bool found = false;
            {
                platform::MutexLock guard(mine->handleLock);
                if (OpenHandle* open = mine->FindLocked(handle)) {
                    taken = std::move(*open);
                    mine->EraseLocked(open);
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

// A release is recorded before it shows in the balance (the handle is taken
// out, the count of releases of 0 goes up), so that whoever sees the balance
// change also sees the call in the log, and everything the releasing thread
// did in the host before.
uint32_t ReferenceHost::ReleaseInterface(uint32_t handle) {
    try {
        Impl::ThreadState& mine = impl_->Mine();
        CallRecord record;
        const uint64_t entered = Impl::Begin(mine, Slot::ReleaseInterface, record);
        record.handle = handle;
        std::thread::id owner;
        bool taken = false;  // this call releases an open handle
        if (handle == 0) {
            record.result = kHostSuccess;
        } else if (impl_->WithOpen(mine, handle, [&](Impl::ThreadState&, OpenHandle& open) {
                       open.released = true;
                       record.moduleId = open.target.moduleId;
                       record.interfaceId = open.target.interfaceId;
                       owner = open.owner;
                   })) {
            taken = true;
            if (owner != record.thread) {
                impl_->balance.AddProblem(
                    HandleBalance::Kind::OtherThread,
                    "handle " + std::to_string(handle) + " on " +
                        HandleBalance::DescribeTarget(record.moduleId, record.interfaceId) +
                        " was released on thread " + HandleBalance::DescribeThread(record.thread) +
                        ", not on thread " + HandleBalance::DescribeThread(owner) + " that got it");
            }
            record.result = kHostSuccess;
        } else if (impl_->IssuedBefore(handle)) {
            impl_->balance.AddProblem(HandleBalance::Kind::Always,
                                      "handle " + std::to_string(handle) +
                                          " was released again on thread " +
                                          HandleBalance::DescribeThread(record.thread));
            record.result = kHostReleasedHandle;
        } else {
            impl_->balance.AddProblem(HandleBalance::Kind::Always,
                                      "ReleaseInterface with handle " + std::to_string(handle) +
                                          ", which GetInterface never gave, on thread " +
                                          HandleBalance::DescribeThread(record.thread));
            record.result = kHostUnknownHandle;
        }
        bool recorded = true;
        try {
            impl_->Finish(mine, record, entered);
        } catch (...) {
            recorded = false;  // the release still counts
        }
        if (handle == 0) {
            Bump(mine.zeroReleases);
        } else if (taken) {
            Target released;  // dropped after the lock: may close a module
            impl_->WithOpen(
                mine, handle,
                [&released](Impl::ThreadState& holder, OpenHandle& open) {
                    holder.handleLock.AssumeHeld();  // WithOpen calls this under it
                    released = std::move(open.target);
                    holder.EraseLocked(&open);
                },
                true);
        }
        return recorded ? record.result : kHostInternalError;
    } catch (...) {
        return kHostInternalError;
    }
}

uint32_t ReferenceHost::SendCommand(uint32_t handle, uint32_t command, void* input, void* output) {
    try {
        Impl::ThreadState& mine = impl_->Mine();
        CallRecord record;
        const uint64_t entered = Impl::Begin(mine, Slot::SendCommand, record);
        record.handle = handle;
        record.command = command;
        record.input = input;
        record.output = output;
        auto what = [command] { return "SendCommand " + std::to_string(command); };
        Target target;
        std::thread::id owner;
        uint32_t sends = 0;
        if (handle == 0) {
            impl_->balance.AddProblem(HandleBalance::Kind::Always,
                                      what() + " with handle 0 on thread " +
                                          HandleBalance::DescribeThread(record.thread));
            record.result = kHostNullHandle;
        } else if (impl_->WithOpen(mine, handle, [&](Impl::ThreadState&, OpenHandle& open) {
                       target = open.target;
                       owner = open.owner;
                       sends = ++open.sends;
                   })) {
            record.moduleId = target.moduleId;
            record.interfaceId = target.interfaceId;
            if (sends == 2) {
                impl_->balance.AddProblem(
                    HandleBalance::Kind::ExtraSend,
                    what() + " was a second SendCommand on handle " + std::to_string(handle) +
                        " to " +
                        HandleBalance::DescribeTarget(target.moduleId, target.interfaceId));
            }
            if (owner != record.thread) {
                impl_->balance.AddProblem(
                    HandleBalance::Kind::OtherThread,
                    what() + " on handle " + std::to_string(handle) + " came from thread " +
                        HandleBalance::DescribeThread(record.thread) + ", not from thread " +
                        HandleBalance::DescribeThread(owner) + " that got it");
            }
        } else if (impl_->IssuedBefore(handle)) {
            impl_->balance.AddProblem(HandleBalance::Kind::Always,
                                      what() + " on handle " + std::to_string(handle) +
                                          " after its release, on thread " +
                                          HandleBalance::DescribeThread(record.thread));
            record.result = kHostReleasedHandle;
        } else {
            impl_->balance.AddProblem(HandleBalance::Kind::Always,
                                      what() + " on handle " + std::to_string(handle) +
                                          ", which GetInterface never gave, on thread " +
                                          HandleBalance::DescribeThread(record.thread));
            record.result = kHostUnknownHandle;
        }
        if (target.handler != nullptr) {
            try {
                record.result = (*target.handler)(command, input, output);
            } catch (...) {
                record.result = kHostHandlerFailed;
            }
        } else if (target.module != nullptr) {
            ICommonPluginInterface* iface = target.module->QueryInterface(target.interfaceId);
            if (iface == nullptr) {
                record.result = kHostNoTarget;
            } else if (impl_->moduleCallHook) {
                try {
                    record.result = impl_->moduleCallHook(*target.module, iface, target.interfaceId,
                                                          command, input, output);
                } catch (...) {
                    record.result = kHostHandlerFailed;
                }
            } else {
                record.result = target.module->CallFunc(iface, command, input,
                                                        reinterpret_cast<uintptr_t>(output));
            }
        }
        uint32_t result = record.result;
        impl_->Finish(mine, record, entered);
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
        platform::UniqueLock guard(impl_->waitLock);
        met = impl_->logChanged.wait_for(guard.native(), timeout,
                                         [&] { return predicate(impl_->Log()); });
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
    std::vector<HandleBalance::OpenHandle> open;
    {
        platform::MutexLock all(threadsLock);
        for (const std::unique_ptr<ThreadState>& state : threads) {
            platform::MutexLock guard(state->handleLock);
            for (const OpenHandle& h : state->open) {
                if (!h.released) {
                    open.push_back(HandleBalance::OpenHandle{h.handle, h.target.moduleId,
                                                             h.target.interfaceId, h.owner});
                }
            }
        }
    }
    const uint64_t zeroGiven = Sum(&ThreadState::zeroGiven) + zeroGivenUnowned.load();
    const uint64_t zeroReleases = Sum(&ThreadState::zeroReleases);
    return balance.Mismatches(std::move(open), zeroGiven, zeroReleases, options);
}

bool ReferenceHost::IsBalanced(const BalanceOptions& options) const {
    return impl_->Mismatches(options).empty();
}

std::string ReferenceHost::BalanceReport(const BalanceOptions& options) const {
    return HandleBalance::Report(impl_->Mismatches(options),
                                 impl_->Sum(&Impl::ThreadState::handlesGiven));
}

size_t ReferenceHost::OpenHandleCount() const {
    return impl_->OpenCount();
}

}  // namespace refhost
