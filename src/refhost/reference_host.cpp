// ReferenceHost: the table slots, routing, call log and balance tracking.
#include "refhost/reference_host.h"

#include <stddef.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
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

// Concurrent slot calls do not serialise on one lock: routing is read under
// a shared lock, open handles sit in shards by handle number and the call
// log in shards by calling thread, each shard with a lock of its own.
//
// Lock order: routeLock; then handle shards in ascending index; then
// problemLock. Log shards (ascending) come after waitLock. No lock is held
// while anything outside the host is called.
constexpr size_t kShards = 64;

struct ReferenceHost::Impl {
    // guarded by routeLock (shared for lookups)
    mutable std::shared_mutex routeLock;
    std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const Handler>> handlers;
    std::map<uint32_t, std::shared_ptr<LoadedModule>> modules;

    // Handles given out and not yet released, in the shard of their number.
    struct alignas(64) HandleShard {
        mutable std::mutex lock;
        std::unordered_map<uint32_t, OpenHandle> open;  // guarded by lock
    };
    HandleShard handleShards[kShards];
    // Every handle below this one (and above 0) was given out.
    std::atomic<uint32_t> nextHandle{1};
    std::atomic<uint64_t> handlesGiven{0};
    // GetInterface results of 0, and ReleaseInterface(0) calls.
    std::atomic<uint64_t> zeroGiven{0};
    std::atomic<uint64_t> zeroReleases{0};

    mutable std::mutex problemLock;
    std::vector<Problem> problems;  // guarded by problemLock
    // Problems past kMaxStoredProblems, by kind. guarded by problemLock
    uint64_t droppedProblems[3] = {0, 0, 0};

    // The call log, in shards by calling thread; each record with its
    // completion number, by which the shards are merged.
    struct alignas(64) LogShard {
        mutable std::mutex lock;
        // A deque: appending never moves what is recorded. guarded by lock
        std::deque<std::pair<uint64_t, CallRecord>> log;
    };
    LogShard logShards[kShards];
    std::atomic<uint64_t> nextCompletion{1};
    // Notified after a recorded call while someone waits; waited on with
    // waitLock.
    mutable std::mutex waitLock;
    mutable std::condition_variable logChanged;
    mutable std::atomic<uint32_t> waiters{0};

    // Entry order of slot calls.
    std::atomic<uint64_t> nextSequence{1};

    HandleShard& ShardOf(uint32_t handle) { return handleShards[handle % kShards]; }

    static size_t ThisThreadsLogShard() {
        static std::atomic<size_t> nextThread{0};
        thread_local const size_t index = nextThread.fetch_add(1) % kShards;
        return index;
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

    bool IssuedBefore(uint32_t handle) const { return handle != 0 && handle < nextHandle.load(); }

    uint32_t NewHandle() {
        uint32_t handle = nextHandle.fetch_add(1);
        while (handle == 0) handle = nextHandle.fetch_add(1);
        return handle;
    }

    void Finish(const CallRecord& record) {
        LogShard& shard = logShards[ThisThreadsLogShard()];
        {
            std::lock_guard<std::mutex> guard(shard.lock);
            shard.log.emplace_back(nextCompletion.fetch_add(1), record);
        }
        if (waiters.load() != 0) {
            std::lock_guard<std::mutex> guard(waitLock);
            logChanged.notify_all();
        }
    }

    // The whole log in order of completion.
    std::vector<CallRecord> Log() const {
        std::vector<std::pair<uint64_t, CallRecord>> all;
        for (const LogShard& shard : logShards) {
            std::lock_guard<std::mutex> guard(shard.lock);
            all.insert(all.end(), shard.log.begin(), shard.log.end());
        }
        std::sort(all.begin(), all.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<CallRecord> out;
        out.reserve(all.size());
        for (auto& entry : all) out.push_back(std::move(entry.second));
        return out;
    }

    size_t LogSize() const {
        size_t size = 0;
        for (const LogShard& shard : logShards) {
            std::lock_guard<std::mutex> guard(shard.lock);
            size += shard.log.size();
        }
        return size;
    }

    void ClearLog() {
        for (LogShard& shard : logShards) {
            std::lock_guard<std::mutex> guard(shard.lock);
            shard.log.clear();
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
        for (const HandleShard& shard : handleShards) {
            std::lock_guard<std::mutex> guard(shard.lock);
            count += shard.open.size();
        }
        return count;
    }

    std::vector<std::string> Mismatches(const BalanceOptions& options) const;
};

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
    std::shared_ptr<const Handler> old;
    {
        std::unique_lock<std::shared_mutex> guard(impl_->routeLock);
        old = std::exchange(impl_->handlers[{moduleId, interfaceId}], std::move(shared));
    }
    // `old` (and whatever it captured) goes without the lock.
}

bool ReferenceHost::UnregisterInterface(uint32_t moduleId, uint32_t interfaceId) {
    std::shared_ptr<const Handler> old;
    {
        std::unique_lock<std::shared_mutex> guard(impl_->routeLock);
        auto it = impl_->handlers.find({moduleId, interfaceId});
        if (it == impl_->handlers.end()) {
            return false;
        }
        old = std::move(it->second);
        impl_->handlers.erase(it);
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
    uint32_t handle = 0;      // given out, until the call fails
    bool zeroCounted = false;  // this call's 0 is in zeroGiven already
    try {
        CallRecord record = impl_->Begin(Slot::GetInterface);
        record.moduleId = moduleId;
        record.interfaceId = interfaceId;
        Target target;
        target.moduleId = moduleId;
        target.interfaceId = interfaceId;
        {
            std::shared_lock<std::shared_mutex> guard(impl_->routeLock);
            auto handler = impl_->handlers.find({moduleId, interfaceId});
            if (handler != impl_->handlers.end()) {
                target.handler = handler->second;
            } else {
                auto module = impl_->modules.find(moduleId);
                if (module != impl_->modules.end()) {
                    target.module = module->second;
                }
            }
        }
        // A module's interface exists when the module hands it out now.
        if (target.module != nullptr && target.module->QueryInterface(interfaceId) == nullptr) {
            target.module.reset();
        }
        if (target.valid()) {
            handle = impl_->NewHandle();
            Impl::HandleShard& shard = impl_->ShardOf(handle);
            {
                std::lock_guard<std::mutex> guard(shard.lock);
                shard.open.emplace(handle, OpenHandle{std::move(target), record.thread, 0});
            }
            ++impl_->handlesGiven;
        } else {
            ++impl_->zeroGiven;
            zeroCounted = true;
        }
        record.handle = handle;
        record.result = handle;
        impl_->Finish(record);
        return handle;
    } catch (...) {
        // Out of memory in the host: the caller gets 0, and the balance
        // counts it as a 0 given out (the caller releases 0 in turn).
        if (handle != 0) {
            Impl::HandleShard& shard = impl_->ShardOf(handle);
            std::unique_lock<std::mutex> guard(shard.lock);
            auto taken = shard.open.extract(handle);  // dropped after the lock
            guard.unlock();
            if (!taken.empty()) --impl_->handlesGiven;
        }
        if (!zeroCounted) ++impl_->zeroGiven;
        return 0;
    }
}

uint32_t ReferenceHost::ReleaseInterface(uint32_t handle) {
    CallRecord record = impl_->Begin(Slot::ReleaseInterface);
    record.handle = handle;
    try {
        Target released;  // dropped after the lock: may close a module
        if (handle == 0) {
            ++impl_->zeroReleases;
            record.result = kHostSuccess;
        } else {
            Impl::HandleShard& shard = impl_->ShardOf(handle);
            std::lock_guard<std::mutex> guard(shard.lock);
            if (auto it = shard.open.find(handle); it != shard.open.end()) {
                released = std::move(it->second.target);
                if (it->second.owner != record.thread) {
                    impl_->AddProblem(ProblemKind::OtherThread,
                                      "handle " + std::to_string(handle) + " on " +
                                          DescribeTarget(released.moduleId, released.interfaceId) +
                                          " was released on thread " + Describe(record.thread) +
                                          ", not on thread " + Describe(it->second.owner) +
                                          " that got it");
                }
                shard.open.erase(it);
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
        impl_->Finish(record);
        return record.result;
    } catch (...) {
        return kHostInternalError;
    }
}

uint32_t ReferenceHost::SendCommand(uint32_t handle, uint32_t command, void* input, void* output) {
    CallRecord record = impl_->Begin(Slot::SendCommand);
    record.handle = handle;
    record.command = command;
    record.input = input;
    record.output = output;
    try {
        Target target;
        {
            auto what = [command] { return "SendCommand " + std::to_string(command); };
            Impl::HandleShard& shard = impl_->ShardOf(handle);
            std::lock_guard<std::mutex> guard(shard.lock);
            if (handle == 0) {
                impl_->AddProblem(ProblemKind::Always,
                                  what() + " with handle 0 on thread " + Describe(record.thread));
                record.result = kHostNullHandle;
            } else if (auto it = shard.open.find(handle); it != shard.open.end()) {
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
        impl_->Finish(record);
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
    std::lock_guard<std::mutex> guard(problemLock);
    if (zeroGiven.load() != zeroReleases.load()) {
        lines.push_back("GetInterface returned 0 " + std::to_string(zeroGiven.load()) +
                        " times, but ReleaseInterface(0) was called " +
                        std::to_string(zeroReleases.load()) + " times");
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
    given = impl_->handlesGiven.load();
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
