// The stress test of the loadable module, with a ledger.
//
// Each round loads the module (libbroker.so; broker.dll in the Windows
// build) into a reference host, initialises it, and lets N threads run a
// random mix of every operation at once through the host, as other modules
// would: subscriptions (also under order keys that the threads share and
// overwrite), synchronous and asynchronous deliveries through interfaces 41
// and 42, immediate and timed tasks (due in the past, now, soon and far),
// run-now, enumeration and the legacy schedule commands. Some subscribers
// sleep; one calls back into interfaces 41 and 42. Every delivery and every
// task carries a unique serial in its body, and every subscriber call is
// written into the ledger.
//
// After the threads have stopped the ledger checks, while the module still
// lives:
// - a synchronous delivery had reached every stable subscriber once when it
//   returned; an asynchronous one reaches each of them once;
// - every immediate task and every timed task that is not due far ahead ran
//   exactly once, reaching every stable subscriber; no timed task ran
//   before its due time (the module's clock is the system clock here),
//   unless a run-now listed its command ID;
// - the tasks still stored (an enumeration) are exactly the registered far
//   tasks that did not run;
// - an enumeration never listed a task that had run before it began, nor
//   one never registered.
// Then a burst of asynchronous work is left in flight, the module is
// uninitialised and unloaded (dlclose; FreeLibrary on Windows), and the
// ledger checks that nothing ran twice or early, that every message share
// was released, that every GetInterface was matched by one ReleaseInterface
// and that no thread of the module is left. The next round loads the
// module again.
//
// A watchdog ends a run that does not finish in time with a stack dump of
// every thread instead of hanging (what a dump shows depends on the system:
// stress_os.h).
//
// Usage: broker_stress [--threads N] [--ops N] [--seconds S] [--rounds N]
//                      [--seed N] [--watchdog S]
// --ops is the total over all rounds; --seconds, when given, runs rounds
// until that time has passed (and --ops, when given too, is reached).
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/records.h"
#include "broker/task_callback.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "refhost/reference_host.h"
#include "stress_os.h"
#include "tests/support/process_threads.h"
#include "tests/support/trace_check.h"

namespace {

// --- Command IDs and subscribers -------------------------------------------

// Deliveries whose reach is checked: only stable subscribers and churning
// ones under their own order keys are ever subscribed to them.
constexpr uint32_t kDeliverIds[] = {1000, 1001};
// Immediate tasks (and the legacy schedule commands, which register
// immediate tasks).
constexpr uint32_t kImmediateId = 1500;
// Timed tasks that no run-now ever lists: they must never run early.
constexpr uint32_t kTimedIds[] = {2000, 2001};
// Timed tasks that run-now lists.
constexpr uint32_t kRunNowIds[] = {3000, 3001};
// Churning subscriptions and the commands of the calling-back subscriber.
constexpr uint32_t kChurnIds[] = {4000, 4001, 4002, 4003};
constexpr uint32_t kCallbackTrigger = 4000;

constexpr uint32_t kStableCount = 4;  // modules 100..103, interface 1
constexpr uint32_t kStableModule = 100;
constexpr uint32_t kChurnCount = 8;  // modules 200..207, interface 1
constexpr uint32_t kChurnModule = 200;
constexpr uint32_t kCallbackModule = 300;
// Order keys: stable subscribers stand under 10..13; churning ones share
// 500..503, so that threads overwrite each other's entries.
constexpr uint32_t kStableKey = 10;
constexpr uint32_t kChurnKey = 500;
constexpr uint32_t kChurnKeys = 4;

constexpr int64_t kFileTimePerMs = 10000;
constexpr int64_t kFar = 3600LL * 1000 * kFileTimePerMs;  // an hour ahead

// The module's clock (the system clock) and the process's threads, as this
// system shows them.
using broker::test_support::ProcessThreadIds;
using stress_os::NowFileTime;

// --- Failures --------------------------------------------------------------

std::atomic<long> g_failures{0};

void Fail(const std::string& what) {
    if (g_failures.fetch_add(1) < 20) fprintf(stderr, "FAIL: %s\n", what.c_str());
}

// --- Watchdog --------------------------------------------------------------

// Ends the process with a stack dump of every thread when not disarmed in
// time.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit) : thread_([this, limit] { Run(limit); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

  private:
    void Run(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, limit, [this] { return done_; })) return;
        fprintf(stderr, "FAIL: watchdog: no end after %lld s; stacks of every thread:\n",
                static_cast<long long>(limit.count()));
        stress_os::DumpThreadsAndExit();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;  // guarded by mutex_
    std::thread thread_;
};

// --- The ledger ------------------------------------------------------------

enum class Kind : uint8_t { SyncDelivery, AsyncDelivery, Immediate, Timed, RunNowTimed, Other };

struct Issued {
    Kind kind = Kind::Other;
    uint32_t commandId = 0;
    int64_t dueTime = 0;  // absolute, timed tasks only
    bool far = false;
    bool burst = false;  // issued just before uninitialisation
};

struct Received {
    uint32_t stableMask = 0;     // stable subscribers reached
    uint64_t firstStableAt = 0;  // the ledger's call count when the first was reached
    uint32_t stableCalls = 0;
    uint32_t otherCalls = 0;
    bool early = false;
};

// Serials are issued from one counter; the ledger is sharded by serial.
class Ledger {
  public:
    static constexpr size_t kShards = 64;

    uint64_t Issue(const Issued& what) {
        const uint64_t serial = next_.fetch_add(1) + 1;
        Shard& s = shard(serial);
        std::lock_guard<std::mutex> lock(s.mutex);
        s.issued[serial] = what;
        return serial;
    }
    void SetDue(uint64_t serial, int64_t due) {
        Shard& s = shard(serial);
        std::lock_guard<std::mutex> lock(s.mutex);
        s.issued[serial].dueTime = due;
    }
    // A subscriber call carrying `serial`; `due` is the due time that the
    // delivered task record carries (0 for deliveries).
    void Receive(uint64_t serial, int stable, int64_t due) {
        if (serial == 0) return;
        const int64_t now = NowFileTime();
        Shard& s = shard(serial);
        std::lock_guard<std::mutex> lock(s.mutex);
        Received& r = s.received[serial];
        if (stable >= 0) {
            if ((r.stableMask & (1u << stable)) != 0) {
                Fail("serial " + std::to_string(serial) + " reached stable subscriber " +
                     std::to_string(stable) + " twice");
            }
            if (r.stableMask == 0) r.firstStableAt = stableCalls_.fetch_add(1) + 1;
            r.stableMask |= 1u << stable;
            ++r.stableCalls;
        } else {
            ++r.otherCalls;
        }
        if (due > 0 && now < due) r.early = true;
    }
    uint32_t StableMask(uint64_t serial) {
        Shard& s = shard(serial);
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.received.find(serial);
        return it == s.received.end() ? 0 : it->second.stableMask;
    }
    // Calls of stable subscribers so far; a serial first reached after this
    // was read has a higher firstStableAt.
    uint64_t StableCallsSoFar() { return stableCalls_.load(); }
    // When `serial` first reached a stable subscriber (0: not yet).
    uint64_t FirstStableAt(uint64_t serial) {
        Shard& s = shard(serial);
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.received.find(serial);
        return it == s.received.end() ? 0 : it->second.firstStableAt;
    }
    bool Known(uint64_t serial) {
        Shard& s = shard(serial);
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.issued.count(serial) != 0;
    }
    // Copies of everything, for the checks after the threads stopped.
    void Snapshot(std::unordered_map<uint64_t, Issued>* issued,
                  std::unordered_map<uint64_t, Received>* received) {
        for (Shard& s : shards_) {
            std::lock_guard<std::mutex> lock(s.mutex);
            issued->insert(s.issued.begin(), s.issued.end());
            received->insert(s.received.begin(), s.received.end());
        }
    }
    void Clear() {
        for (Shard& s : shards_) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.issued.clear();
            s.received.clear();
        }
    }

  private:
    struct Shard {
        std::mutex mutex;
        std::unordered_map<uint64_t, Issued> issued;      // guarded by mutex
        std::unordered_map<uint64_t, Received> received;  // guarded by mutex
    };
    Shard& shard(uint64_t serial) { return shards_[serial % kShards]; }

    std::atomic<uint64_t> next_{0};
    std::atomic<uint64_t> stableCalls_{0};
    Shard shards_[kShards];
};

Ledger g_ledger;
constexpr uint32_t kAllStable = (1u << kStableCount) - 1;

// The serial sits in the first 8 bytes of the body of both record kinds.
uint64_t SerialOf(const void* input) {
    if (input == nullptr) return 0;
    uint64_t serial = 0;
    memcpy(&serial, input, sizeof(serial));
    return serial;
}
void PutSerial(uint8_t* body, uint64_t serial) {
    memcpy(body, &serial, sizeof(serial));
}

bool IsTaskCommand(uint32_t command) {
    return command == kImmediateId || command == kTimedIds[0] || command == kTimedIds[1] ||
           command == kRunNowIds[0] || command == kRunNowIds[1];
}

// --- Talking to the module through the host ---------------------------------

class Client {
  public:
    explicit Client(refhost::ReferenceHost* host) : host_(host) {}

    void Call(uint32_t interfaceId, uint32_t command, void* input, void* output) {
        const uint32_t handle = host_->GetInterface(broker::kModuleId, interfaceId);
        if (handle != 0) host_->SendCommand(handle, command, input, output);
        host_->ReleaseInterface(handle);
    }

    void Subscription(uint32_t command, uint32_t order, uint32_t module, uint32_t commandId) {
        KIVO_DataHandleWrapper message(0u);
        KIVO_Msg_PutUInt32(message.handle, TAG_ORDER, order);
        KIVO_Msg_PutUInt32(message.handle, TAG_MODULE_ID, module);
        KIVO_Msg_PutUInt32(message.handle, TAG_INTERFACE_ID, 1);
        KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, commandId);
        Call(41, command, &message, nullptr);
    }

    // A command record with a message of its own; the caller's share is
    // released after the call, as the module takes one for the delivery.
    void Deliver(uint32_t interfaceId, uint32_t commandId, bool sync, uint64_t serial) {
        std::unique_ptr<KIVO_CommandRecord> record(new KIVO_CommandRecord());
        memset(record.get(), 0, sizeof(*record));
        PutSerial(record->body, serial);
        record->commandId = commandId;
        record->deliveryMode = sync ? 1u : (serial % 2 == 0 ? 0u : 65537u);
        snprintf(record->text, sizeof(record->text), "serial %llu",
                 static_cast<unsigned long long>(serial));
        KIVO_Msg_CreateDataHandle(7, &record->dataHandle);
        uint8_t reply[72] = {};
        if (interfaceId == 41) {
            Call(41, CMD_DELIVER_COMMAND, record.get(), reply);
        } else {
            Call(42, commandId, record.get(), reply);
        }
        KIVO_Msg_DestroyDataHandle(&record->dataHandle);
    }

    // Returns the due time the module made of `dueTime`.
    int64_t Schedule(uint32_t commandId, int64_t dueTime, uint64_t serial, bool attached) {
        std::unique_ptr<KIVO_Task> task(new KIVO_Task());
        PutSerial(task->body, serial);
        task->commandId = commandId;
        task->dueTime = dueTime;
        KIVO_Msg_PutUInt32(task->payload.handle, 1, static_cast<uint32_t>(serial));
        if (attached) KIVO_Msg_CreateDataHandle(9, &task->attachedHandle());
        Call(41, CMD_SCHEDULE_TASK, task.get(), nullptr);
        // An immediate task takes its own share of the attached message;
        // a timed one takes the caller's.
        if (attached && dueTime == 0) KIVO_Msg_DestroyDataHandle(&task->attachedHandle());
        return task->dueTime;
    }

    void LegacySchedule(uint32_t legacyCommand, uint64_t serial) {
        std::unique_ptr<KIVO_CommandRecord> record(new KIVO_CommandRecord());
        memset(record.get(), 0, sizeof(*record));
        PutSerial(record->body, serial);
        record->commandId = kImmediateId;
        record->deliveryMode = 1;
        memset(record->text, 'x', sizeof(record->text));  // no NUL within 40
        KIVO_Msg_CreateDataHandle(3, &record->dataHandle);
        Call(42, legacyCommand, record.get(), nullptr);
        KIVO_Msg_DestroyDataHandle(&record->dataHandle);
    }

    void RunNow(const std::vector<uint32_t>& ids) {
        KIVO_DataHandleWrapper message(0u);
        for (uint32_t id : ids) KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, id);
        Call(41, CMD_RUN_TASKS_NOW, &message, nullptr);
    }

    struct Enumeration {
        std::vector<uint64_t> serials;
        std::vector<int64_t> dueTimes;
        size_t stopAfter = SIZE_MAX;
        bool checkRuns = true;
        // The ledger's stable calls as the enumeration began: the entries
        // are copies of the table as it stood then, so a listed task may
        // have started since, never before.
        uint64_t began = 0;
    };
    static uint8_t EnumerateOne(KIVO_TaskEntry* entry, uintptr_t context) {
        Enumeration* e = reinterpret_cast<Enumeration*>(context);
        const uint64_t serial = SerialOf(entry->task.body);
        e->serials.push_back(serial);
        e->dueTimes.push_back(entry->task.dueTime);
        if (!g_ledger.Known(serial))
            Fail("enumeration lists unknown serial " + std::to_string(serial));
        const uint64_t ran = e->checkRuns ? g_ledger.FirstStableAt(serial) : 0;
        if (ran != 0 && ran <= e->began) {
            Fail("enumeration lists task " + std::to_string(serial) + " that has run");
        }
        return e->serials.size() < e->stopAfter;
    }
    // Through the host: the callback is the input, the context the output
    // (which the host passes on as the extra argument).
    void Enumerate(Enumeration* e) {
        using Callback = KIVO_TaskCallback;
        Callback callback = &EnumerateOne;
        e->began = g_ledger.StableCallsSoFar();
        Call(41, CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(callback), e);
    }

  private:
    refhost::ReferenceHost* host_;
};

// --- The run ----------------------------------------------------------------

struct Options {
    unsigned threads = 0;
    uint64_t ops = 0;
    double seconds = 0;
    unsigned rounds = 0;
    uint64_t seed = 1;
    unsigned watchdog = 240;
};

struct Totals {
    uint64_t ops = 0;
    uint64_t deliveries = 0;
    uint64_t tasks = 0;
    uint64_t subscriberCalls = 0;
    uint64_t enumerated = 0;
    unsigned rounds = 0;
};

class Round {
  public:
    Round(const Options& options, uint64_t opsThisRound, uint64_t seed)
        : options_(options), opsThisRound_(opsThisRound), seed_(seed), client_(&host_) {}

    // Returns the operations done.
    uint64_t Run(const std::string& modulePath, Totals* totals) {
        const size_t baselineThreads = ProcessThreadIds().size();
        RegisterSubscribers();
        std::string error;
        std::shared_ptr<refhost::LoadedModule> module = host_.LoadModule(modulePath, &error);
        if (!module) {
            Fail("cannot load the module: " + error);
            return 0;
        }
        if (module->Initialize(host_.Table()) != RC_SUCCESS) Fail("Initialize failed");
        module->PostInitialize();

        for (uint32_t s = 0; s < kStableCount; ++s) {
            for (uint32_t id : kDeliverIds) Subscribe(kStableKey + s, kStableModule + s, id);
            for (uint32_t id : kTimedIds) Subscribe(kStableKey + s, kStableModule + s, id);
            for (uint32_t id : kRunNowIds) Subscribe(kStableKey + s, kStableModule + s, id);
            Subscribe(kStableKey + s, kStableModule + s, kImmediateId);
        }
        client_.Subscription(CMD_SUBSCRIBE, 900, kCallbackModule, kCallbackTrigger);

        std::atomic<uint64_t> done{0};
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < options_.threads; ++t) {
            workers.emplace_back([this, t, &done] { Work(seed_ * 1000003 + t, &done); });
        }
        for (std::thread& w : workers) w.join();

        CheckWhileAlive(totals);

        // Work left in flight: asynchronous deliveries (the calling-back
        // subscriber among their receivers), queued immediate tasks, timed
        // tasks due now, a run-now; then uninitialise at once.
        burst_.store(true);
        for (int i = 0; i < 40; ++i) {
            client_.Deliver(41, kDeliverIds[i % 2], false, Issue(Kind::Other, kDeliverIds[i % 2]));
            client_.Deliver(41, kCallbackTrigger, false, Issue(Kind::Other, kCallbackTrigger));
            const uint64_t immediate = Issue(Kind::Other, kImmediateId);
            client_.Schedule(kImmediateId, 0, immediate, i % 3 == 0);
            const uint64_t timed = Issue(Kind::Timed, kTimedIds[i % 2]);
            g_ledger.SetDue(timed, client_.Schedule(kTimedIds[i % 2], -(i % 4) * kFileTimePerMs,
                                                    timed, i % 2 == 0));
        }
        client_.RunNow({kRunNowIds[0], kRunNowIds[1]});
        module->PreUninitialize();
        if (module->Uninitialize() != RC_SUCCESS) Fail("Uninitialize failed");
        module.reset();
        host_.UnloadAllModules();
        if (stress_os::LibraryLoaded(modulePath)) {
            Fail("after unload: the module is still loaded");
        }
        CheckAfterUnload(baselineThreads);
        CheckTrace();
        totals->ops += done.load();
        totals->subscriberCalls += subscriberCalls_.load();
        ++totals->rounds;
        return done.load();
    }

  private:
    // With the module's own trace on (BROKER_TRACE), the file that this
    // round's Uninitialize wrote: one that the viewers read right (it
    // parses, each thread's slices nest, every arrow has one start and one
    // end in slices) and that holds the mix's work: deliveries, tasks and
    // their runs, arrows and the pool's counters.
    void CheckTrace() {
        const char* path = getenv("BROKER_TRACE");
        if (path == nullptr || *path == '\0') return;
        broker::test_support::TraceCheck check;
        if (!check.Load(path)) {
            Fail(std::string("trace: cannot read ") + path);
            return;
        }
        const std::vector<std::string>& problems = check.problems();
        for (size_t i = 0; i < problems.size() && i < 5; ++i) Fail("trace: " + problems[i]);
        for (const char* name : {"deliver ", "schedule task", "task run", "call "}) {
            if (check.SlicesNamed(name).empty()) Fail(std::string("trace: no slice ") + name);
        }
        if (check.arrows().empty()) Fail("trace: no arrows");
        for (const char* name : {"queue length", "busy workers"}) {
            if (check.Counter(name).empty()) Fail(std::string("trace: no counter ") + name);
        }
        if (check.Other("recorded_events") <= 0 || check.Other("dropped_events") < 0)
            Fail("trace: no event counts");
    }

    uint64_t Issue(Kind kind, uint32_t commandId, bool far = false) {
        Issued what;
        what.kind = kind;
        what.commandId = commandId;
        what.far = far;
        what.burst = burst_.load();
        return g_ledger.Issue(what);
    }

    void Subscribe(uint32_t order, uint32_t module, uint32_t id) {
        client_.Subscription(CMD_SUBSCRIBE, order, module, id);
    }

    void RegisterSubscribers() {
        host_.RegisterInterface(broker::kPeerModuleId, broker::kPeerInterfaceId,
                                [](uint32_t, void*, void*) { return refhost::kHostSuccess; });
        for (uint32_t s = 0; s < kStableCount; ++s) {
            host_.RegisterInterface(
                kStableModule + s, 1, [this, s](uint32_t command, void* input, void*) {
                    OnDelivery(static_cast<int>(s), command, input);
                    // One stable subscriber sleeps now and then.
                    if (s == kStableCount - 1 && SerialOf(input) % 97 == 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                    }
                    return refhost::kHostSuccess;
                });
        }
        for (uint32_t c = 0; c < kChurnCount; ++c) {
            host_.RegisterInterface(
                kChurnModule + c, 1, [this, c](uint32_t command, void* input, void*) {
                    OnDelivery(-1, command, input);
                    if (c == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    return refhost::kHostSuccess;
                });
        }
        host_.RegisterInterface(kCallbackModule, 1, [this](uint32_t command, void* input, void*) {
            OnDelivery(-1, command, input);
            CallBack(SerialOf(input));
            return refhost::kHostSuccess;
        });
    }

    void OnDelivery(int stable, uint32_t command, void* input) {
        subscriberCalls_.fetch_add(1, std::memory_order_relaxed);
        const int64_t due = IsTaskCommand(command) && input != nullptr
                                ? static_cast<const KIVO_Task*>(input)->dueTime
                                : 0;
        g_ledger.Receive(SerialOf(input), stable, due);
    }

    // The calling-back subscriber: one operation on interface 41 or 42 from
    // inside a delivery, on commands that it is not subscribed to.
    void CallBack(uint64_t serial) {
        switch (serial % 6) {
            case 0:
                client_.Subscription(CMD_SUBSCRIBE, kChurnKey + serial % kChurnKeys,
                                     kChurnModule + serial % kChurnCount, kChurnIds[1]);
                break;
            case 1:
                client_.Subscription(CMD_UNSUBSCRIBE, kChurnKey + serial % kChurnKeys,
                                     kChurnModule + serial % kChurnCount, kChurnIds[1]);
                break;
            case 2:
                client_.Deliver(41, kChurnIds[2], true, Issue(Kind::Other, kChurnIds[2]));
                break;
            case 3:
                client_.Deliver(42, kChurnIds[3], serial % 4 == 3,
                                Issue(Kind::Other, kChurnIds[3]));
                break;
            case 4:
                client_.Schedule(kChurnIds[3], 0, Issue(Kind::Other, kChurnIds[3]), true);
                break;
            default:
                client_.LegacySchedule(CMD_LEGACY_SCHEDULE_2, Issue(Kind::Immediate, kImmediateId));
                break;
        }
    }

    void Work(uint64_t seed, std::atomic<uint64_t>* done) {
        std::mt19937_64 random(seed);
        while (true) {
            const uint64_t n = done->fetch_add(1);
            if (n >= opsThisRound_) {
                done->fetch_sub(1);
                return;
            }
            // The host logs every call; the ledger needs none of it (the
            // balance is kept apart), so a long run keeps its memory flat.
            if (n % 20000 == 19999) host_.ClearCalls();
            const uint64_t r = random();
            const uint32_t pick = static_cast<uint32_t>(r % 100);
            const uint32_t churnModule = kChurnModule + (r >> 8) % kChurnCount;
            const uint32_t churnKey = kChurnKey + (r >> 12) % kChurnKeys;
            if (pick < 10) {
                // Churn on churn IDs and on the checked IDs under shared keys.
                const uint32_t id =
                    (r >> 16) % 2 == 0 ? kChurnIds[(r >> 20) % 4] : kDeliverIds[(r >> 20) % 2];
                client_.Subscription((r >> 24) % 2 == 0 ? CMD_SUBSCRIBE : CMD_SUBSCRIBE_2, churnKey,
                                     churnModule, id);
            } else if (pick < 20) {
                const uint32_t id =
                    (r >> 16) % 2 == 0 ? kChurnIds[(r >> 20) % 4] : kDeliverIds[(r >> 20) % 2];
                client_.Subscription((r >> 24) % 2 == 0 ? CMD_UNSUBSCRIBE : CMD_UNSUBSCRIBE_2,
                                     churnKey, churnModule, id);
            } else if (pick < 32) {
                const uint32_t id = kDeliverIds[(r >> 16) % 2];
                const uint32_t via = (r >> 20) % 3 == 0 ? 42 : 41;
                const uint64_t serial = Issue(Kind::SyncDelivery, id);
                client_.Deliver(via, id, true, serial);
                const uint32_t mask = g_ledger.StableMask(serial);
                if (mask != kAllStable) {
                    Fail("synchronous delivery " + std::to_string(serial) +
                         " returned before reaching every stable subscriber (mask " +
                         std::to_string(mask) + ")");
                }
            } else if (pick < 42) {
                const uint32_t id = kDeliverIds[(r >> 16) % 2];
                client_.Deliver((r >> 20) % 3 == 0 ? 42 : 41, id, false,
                                Issue(Kind::AsyncDelivery, id));
            } else if (pick < 48) {
                const uint32_t id = kChurnIds[(r >> 16) % 4];
                client_.Deliver(41, id, (r >> 20) % 2 == 0, Issue(Kind::Other, id));
            } else if (pick < 58) {
                client_.Schedule(kImmediateId, 0, Issue(Kind::Immediate, kImmediateId),
                                 (r >> 16) % 4 == 0);
            } else if (pick < 74) {
                ScheduleTimed(r, kTimedIds[(r >> 16) % 2], Kind::Timed);
            } else if (pick < 82) {
                ScheduleTimed(r, kRunNowIds[(r >> 16) % 2], Kind::RunNowTimed);
            } else if (pick < 86) {
                std::vector<uint32_t> ids;
                if ((r >> 16) % 2 == 0) ids.push_back(kRunNowIds[0]);
                if ((r >> 17) % 2 == 0) ids.push_back(kRunNowIds[1]);
                if ((r >> 18) % 4 == 0) ids.push_back(777);  // nothing stored under it
                if ((r >> 20) % 4 == 0 && !ids.empty()) ids.push_back(ids[0]);
                client_.RunNow(ids);
            } else if (pick < 90) {
                Client::Enumeration e;
                e.stopAfter = (r >> 16) % 4 == 0 ? 1 + (r >> 20) % 8 : SIZE_MAX;
                client_.Enumerate(&e);
                enumerated_.fetch_add(e.serials.size(), std::memory_order_relaxed);
            } else if (pick < 95) {
                const uint32_t legacy[] = {CMD_LEGACY_SCHEDULE_1, CMD_LEGACY_SCHEDULE_2,
                                           CMD_LEGACY_SCHEDULE_3};
                client_.LegacySchedule(legacy[(r >> 16) % 3], Issue(Kind::Immediate, kImmediateId));
            } else {
                // The calling-back subscriber's trigger, either mode.
                client_.Deliver(41, kCallbackTrigger, (r >> 16) % 2 == 0,
                                Issue(Kind::Other, kCallbackTrigger));
            }
        }
    }

    void ScheduleTimed(uint64_t r, uint32_t id, Kind kind) {
        const uint32_t when = (r >> 24) % 8;
        int64_t due = 0;
        bool far = false;
        switch (when) {
            case 0:
                due = 1;  // long past
                break;
            case 1:
                due = NowFileTime();  // now
                break;
            case 2:
            case 3:
            case 4:
                due = -static_cast<int64_t>(1 + (r >> 32) % 20) * kFileTimePerMs;  // soon
                break;
            case 5:
                due = NowFileTime() + static_cast<int64_t>((r >> 32) % 30) * kFileTimePerMs;
                break;
            default:
                due = NowFileTime() + kFar;
                far = true;
                break;
        }
        const uint64_t serial = Issue(kind, id, far);
        g_ledger.SetDue(serial, client_.Schedule(id, due, serial, (r >> 40) % 4 == 0));
    }

    // Waits until what must happen while the module lives has happened,
    // then checks the ledger.
    void CheckWhileAlive(Totals* totals) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::unordered_map<uint64_t, Issued> issued;
        std::unordered_map<uint64_t, Received> received;
        size_t missing = 0;
        while (true) {
            issued.clear();
            received.clear();
            g_ledger.Snapshot(&issued, &received);
            missing = 0;
            for (const auto& [serial, what] : issued) {
                const bool mustRun =
                    what.kind == Kind::AsyncDelivery || what.kind == Kind::Immediate ||
                    ((what.kind == Kind::Timed || what.kind == Kind::RunNowTimed) && !what.far);
                if (!mustRun) continue;
                auto it = received.find(serial);
                if (it == received.end() || it->second.stableMask != kAllStable) ++missing;
            }
            if (missing == 0 || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (missing != 0) {
            Fail(std::to_string(missing) +
                 " deliveries or tasks did not reach every stable subscriber within 60 s "
                 "while the module lived");
        }

        Client::Enumeration stored;
        client_.Enumerate(&stored);
        const std::set<uint64_t> listed(stored.serials.begin(), stored.serials.end());
        if (listed.size() != stored.serials.size()) Fail("an enumeration lists a task twice");
        const int64_t now = NowFileTime();
        for (size_t i = 0; i < stored.serials.size(); ++i) {
            if (stored.dueTimes[i] <= now) {
                Fail("task " + std::to_string(stored.serials[i]) + " is due and still stored");
            }
        }

        for (const auto& [serial, what] : issued) {
            auto it = received.find(serial);
            const Received got = it == received.end() ? Received() : it->second;
            const std::string name = "serial " + std::to_string(serial);
            if (what.kind == Kind::SyncDelivery || what.kind == Kind::AsyncDelivery) {
                ++totals->deliveries;
                if (got.stableCalls != kStableCount) {
                    Fail(name + ": delivery reached stable subscribers " +
                         std::to_string(got.stableCalls) + " times");
                }
            }
            if (what.kind == Kind::Immediate || what.kind == Kind::Timed ||
                what.kind == Kind::RunNowTimed) {
                ++totals->tasks;
                const bool ran = got.stableCalls != 0;
                if (ran && got.stableCalls != kStableCount) {
                    Fail(name + ": task run reached stable subscribers " +
                         std::to_string(got.stableCalls) + " times");
                }
                if (ran && listed.count(serial) != 0) Fail(name + ": task ran and is still stored");
                if (!ran && listed.count(serial) == 0)
                    Fail(name + ": task lost: neither ran nor stored");
                if (!ran && !what.far) Fail(name + ": task due by now never ran");
                if (what.kind == Kind::Timed && what.far && ran)
                    Fail(name + ": far task ran early");
                if (what.kind == Kind::Timed && got.early)
                    Fail(name + ": timed task ran before its due time");
            }
            if (got.otherCalls > kChurnKeys * 2 + 1) {
                Fail(name + ": reached churning subscribers " + std::to_string(got.otherCalls) +
                     " times");
            }
        }
        for (uint64_t serial : listed) {
            if (issued.count(serial) == 0) Fail("stored task with unknown serial");
        }
        totals->enumerated += enumerated_.load();
    }

    void CheckAfterUnload(size_t baselineThreads) {
        // Every message share released; the module's threads gone.
        uint32_t messages = 0;
        uint32_t shares = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            messages = KIVO_MsgInspect_LiveMessages();
            shares = KIVO_MsgInspect_LiveShares();
            if ((messages == 0 && shares == 0) || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (messages != 0 || shares != 0) {
            Fail("after unload: " + std::to_string(messages) + " messages and " +
                 std::to_string(shares) + " shares still alive");
        }
        // Nothing in the run destroys a bad handle: a refused destroy is a
        // share released twice.
        if (const uint32_t refused = KIVO_MsgInspect_RefusedReleases()) {
            Fail("after unload: " + std::to_string(refused) + " destroys refused");
        }
        const size_t threads = ProcessThreadIds().size();
        if (threads > baselineThreads) {
            Fail("after unload: " + std::to_string(threads - baselineThreads) +
                 " threads of the module are left");
        }
        if (!host_.IsBalanced()) Fail("host not balanced: " + host_.BalanceReport());

        std::unordered_map<uint64_t, Issued> issued;
        std::unordered_map<uint64_t, Received> received;
        g_ledger.Snapshot(&issued, &received);
        for (const auto& [serial, got] : received) {
            const std::string name = "serial " + std::to_string(serial);
            auto it = issued.find(serial);
            if (it == issued.end()) {
                Fail(name + " was delivered but never issued");
                continue;
            }
            if (got.stableCalls > kStableCount) Fail(name + " ran more than once");
            if (it->second.kind == Kind::Timed && got.early)
                Fail(name + " ran before its due time");
            if (it->second.kind == Kind::Timed && it->second.far && got.stableCalls != 0) {
                Fail(name + ": far task ran");
            }
        }
        g_ledger.Clear();
    }

    const Options& options_;
    const uint64_t opsThisRound_;
    const uint64_t seed_;
    refhost::ReferenceHost host_;
    Client client_;
    std::atomic<bool> burst_{false};
    std::atomic<uint64_t> subscriberCalls_{0};
    std::atomic<uint64_t> enumerated_{0};
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (arg == "--threads") {
            options->threads = static_cast<unsigned>(atoi(value));
        } else if (arg == "--ops") {
            options->ops = strtoull(value, nullptr, 10);
        } else if (arg == "--seconds") {
            options->seconds = atof(value);
        } else if (arg == "--rounds") {
            options->rounds = static_cast<unsigned>(atoi(value));
        } else if (arg == "--seed") {
            options->seed = strtoull(value, nullptr, 10);
        } else if (arg == "--watchdog") {
            options->watchdog = static_cast<unsigned>(atoi(value));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        fprintf(stderr,
                "usage: %s [--threads N] [--ops N] [--seconds S] [--rounds N] [--seed N] "
                "[--watchdog S]\n",
                argv[0]);
        return 2;
    }
    if (options.threads == 0) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        options.threads = std::max(4u, std::min(8u, cores));
    }
    if (options.ops == 0 && options.seconds == 0) options.ops = 20000;
    if (options.rounds == 0) options.rounds = 3;
    const char* modulePath = getenv("BROKER_MODULE");
    const std::string path = modulePath != nullptr ? modulePath : BROKER_MODULE_PATH;

    // With --seconds the watchdog covers the run plus the checks.
    const unsigned limit = options.seconds > 0
                               ? static_cast<unsigned>(options.seconds) + options.watchdog
                               : options.watchdog;
    Watchdog watchdog{std::chrono::seconds(limit)};
    const auto start = std::chrono::steady_clock::now();
    Totals totals;
    const uint64_t perRound =
        options.ops > 0 ? std::max<uint64_t>(1, options.ops / options.rounds) : 200000;
    for (unsigned round = 0;; ++round) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool opsDone = options.ops == 0 || totals.ops >= options.ops;
        const bool timeDone = options.seconds == 0 || elapsed >= options.seconds;
        if (opsDone && timeDone && round > 0) break;
        Round r(options, perRound, options.seed * 7919 + round);
        if (r.Run(path, &totals) == 0 && g_failures.load() != 0) break;
        if (g_failures.load() != 0) break;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf(
        "broker_stress: %u threads, %u rounds, %llu operations (%llu checked deliveries, "
        "%llu tasks, %llu subscriber calls, %llu enumerated entries) in %.1f s: %s\n",
        options.threads, totals.rounds, static_cast<unsigned long long>(totals.ops),
        static_cast<unsigned long long>(totals.deliveries),
        static_cast<unsigned long long>(totals.tasks),
        static_cast<unsigned long long>(totals.subscriberCalls),
        static_cast<unsigned long long>(totals.enumerated), elapsed,
        g_failures.load() == 0 ? "passed" : "FAILED");
    return g_failures.load() == 0 ? 0 : 1;
}
