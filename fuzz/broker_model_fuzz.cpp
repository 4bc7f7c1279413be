// Fuzz target: a sequence of operations on one module instance under the
// manual clock, each checked against a small model of what the module must
// do.
//
// The input is read as operations (subscribe, unsubscribe, deliver sync or
// async through interface 41 or 42, schedule at once / relative / absolute /
// in the past, legacy schedule, run-now with an ID list, enumerate, advance
// or step back the clock, notifications). The model keeps the subscriber
// lists (order key -> module, count), the stored tasks in registration order
// with their absolute due times, and the manual clock. After each operation
// the target waits until every delivery and task run that the model expects
// has arrived and compares them, subscriber by subscriber in order key
// order. A run that the model does not expect fails the input when it
// arrives, at a later step or at the end. Every input ends with
// Uninitialize, and then no message share may be alive, every host handle
// must be released, and no thread or platform object of the module left.
//
// A witness subscriber (module 99) stands under order key 1 on every command
// ID, where the input never subscribes, so that every run has a receiver.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/records.h"
#include "broker/task_callback.h"
#include "fuzz/fuzz_support.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "platform/platform_testing.h"
#include "refhost/reference_host.h"

namespace {

constexpr uint32_t kCommandBase = 500;
constexpr uint32_t kCommands = 4;
constexpr uint32_t kSubscriberBase = 100;
constexpr uint32_t kSubscribers = 4;
constexpr uint32_t kWitness = 99;
constexpr uint32_t kWitnessKey = 1;
// A run-now request is served by the scheduler thread after the call has
// returned, and applies to every listed task stored by then. A request that
// lists a command ID in use also lists this one, under which a task is
// stored just before it, so that waiting for that task's run waits until
// the request is served.
constexpr uint32_t kSentinel = 599;
constexpr uint32_t kOrderKeys[] = {0, 5, 9999, 0xFFFFFFFFu};
constexpr int64_t kStart = 133000000000000000LL;  // a file time in 2022
constexpr int64_t kMs = 10000;
constexpr auto kBound = std::chrono::seconds(20);

[[noreturn]] void Mismatch(const std::string& what) {
    fprintf(stderr, "model mismatch: %s\n", what.c_str());
    abort();
}

struct Receipt {
    uint64_t serial;
    uint32_t subscriber;
    uint32_t command;
    int64_t dueTime;  // of the delivered task record; 0 for command records
    uintptr_t output;
};

// Every subscriber call, from any thread.
class Receipts {
  public:
    void Add(const Receipt& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        bySerial_[r.serial].push_back(r);
        changed_.notify_all();
    }
    // Waits until `serial` has at least `count` receipts.
    std::vector<Receipt> WaitFor(uint64_t serial, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kBound, [&] { return bySerial_[serial].size() >= count; });
        return bySerial_[serial];
    }
    std::map<uint64_t, std::vector<Receipt>> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bySerial_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        bySerial_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, std::vector<Receipt>> bySerial_;  // guarded by mutex_
};

Receipts g_receipts;
uint32_t g_instance = 0;  // fuzzing thread only

std::string Name(uint64_t serial) {
    return std::to_string(serial >> 32) + ":" + std::to_string(serial & 0xFFFFFFFFu);
}

uint64_t SerialOf(const void* input) {
    uint64_t serial = 0;
    if (input != nullptr) memcpy(&serial, input, sizeof(serial));
    return serial;
}

using fuzz_support::Reader;

struct ModelEntry {
    uint32_t module;
    uint32_t count;
};
struct ModelTask {
    uint64_t serial;
    uint32_t command;
    int64_t due;
    uintptr_t runArgument;
};

class Session {
  public:
    Session() {
        ++g_instance;
        for (uint32_t s = 0; s < kSubscribers; ++s) Register(kSubscriberBase + s);
        Register(kWitness);
        host_.RegisterInterface(broker::kPeerModuleId, broker::kPeerInterfaceId,
                                [](uint32_t, void*, void*) { return refhost::kHostSuccess; });
        platform::testing::UseManualClock(kStart);
        now_ = kStart;
        if (Plugin_Interface_Initialize(host_.Table()) != RC_SUCCESS) Mismatch("Initialize failed");
        manager_ = Plugin_Interface_QueryInterface(41);
        translator_ = Plugin_Interface_QueryInterface(42);
        if (manager_ == nullptr || translator_ == nullptr) Mismatch("no interfaces");
        for (uint32_t c = 0; c < kCommands; ++c) {
            Subscription(CMD_SUBSCRIBE, kCommandBase + c, kWitnessKey, kWitness);
        }
        Subscription(CMD_SUBSCRIBE, kSentinel, kWitnessKey, kWitness);
    }

    void Run(Reader* in) {
        const bool trace = getenv("BROKER_FUZZ_TRACE") != nullptr;
        while (in->more()) {
            const uint8_t op = in->byte();
            const uint32_t command = kCommandBase + in->byte() % kCommands;
            if (trace) {
                fprintf(stderr, "op %u command %u, now %lld, next serial %llu\n", op % 13, command,
                        static_cast<long long>(now_ - kStart),
                        static_cast<unsigned long long>(serial_ + 1));
            }
            switch (op % 13) {
                case 0:
                case 1: {
                    const uint8_t a = in->byte();
                    const uint32_t cmd = op % 13 == 0
                                             ? (a & 4 ? CMD_SUBSCRIBE_2 : CMD_SUBSCRIBE)
                                             : (a & 4 ? CMD_UNSUBSCRIBE_2 : CMD_UNSUBSCRIBE);
                    Subscription(cmd, command, kOrderKeys[a % 4], kSubscriberBase + (a >> 4) % 4);
                    break;
                }
                case 2:
                    Deliver(41, command, in->byte());
                    break;
                case 3:
                    Deliver(42, command, in->byte());
                    break;
                case 4:
                    ScheduleNow(command, in->byte());
                    break;
                case 5:
                    ScheduleTimed(command, in->byte(), in->u16());
                    break;
                case 6:
                    LegacySchedule(command, in->byte());
                    break;
                case 7: {
                    const uint8_t n = in->byte() % 5;
                    std::vector<uint32_t> ids;
                    for (uint8_t i = 0; i < n; ++i) {
                        const uint8_t b = in->byte();
                        ids.push_back(b & 0x80 ? 9000 + b : kCommandBase + b % kCommands);
                    }
                    RunNow(ids);
                    break;
                }
                case 8:
                    Enumerate(in->byte());
                    break;
                case 9:
                    Advance(static_cast<int64_t>(in->u16()) * kMs / 4);
                    break;
                case 10:
                    Advance(-static_cast<int64_t>(in->u16()) * kMs / 4);
                    break;
                case 11:
                    Notify(in->byte());
                    break;
                default:
                    Advance(static_cast<int64_t>(in->byte()) * 60 * 1000 * kMs);  // minutes
                    break;
            }
        }
    }

    void Finish() {
        CheckNothingElseRan("while the module lived");
        if (Plugin_Interface_Uninitialize() != RC_SUCCESS) Mismatch("Uninitialize failed");
        // Stored tasks are dropped; nothing may have run beyond the model.
        CheckNothingElseRan("during Uninitialize");
        g_receipts.Clear();
        if (KIVO_MsgInspect_LiveMessages() != 0 || KIVO_MsgInspect_LiveShares() != 0) {
            Mismatch("messages left: " + std::to_string(KIVO_MsgInspect_LiveMessages()) + " / " +
                     std::to_string(KIVO_MsgInspect_LiveShares()) + " shares");
        }
        // Every handle the model destroys is a live share: a refusal is a
        // share released twice.
        if (KIVO_MsgInspect_RefusedReleases() != 0) {
            Mismatch("destroys refused: " + std::to_string(KIVO_MsgInspect_RefusedReleases()));
        }
        if (!host_.IsBalanced()) Mismatch(host_.BalanceReport());
        if (platform::testing::LiveThreads() != 0 || platform::testing::LiveHandles() != 0) {
            Mismatch("platform objects left");
        }
    }

  private:
    void CheckNothingElseRan(const char* when) {
        for (const auto& [serial, got] : g_receipts.All()) {
            auto it = expected_.find(serial);
            const size_t want = it == expected_.end() ? 0 : it->second;
            if (got.size() != want) {
                Mismatch("serial " + Name(serial) + " (command " +
                         std::to_string(got.empty() ? 0 : got[0].command) + ") reached " +
                         std::to_string(got.size()) + " subscribers " + when + ", expected " +
                         std::to_string(want));
            }
        }
    }

    void Register(uint32_t module) {
        host_.RegisterInterface(module, 1, [module](uint32_t command, void* input, void* output) {
            // Byte 8 of the body marks task records.
            const bool task = input != nullptr && static_cast<const uint8_t*>(input)[8] == 1;
            g_receipts.Add({SerialOf(input), module, command,
                            task ? static_cast<const KIVO_Task*>(input)->dueTime : 0,
                            reinterpret_cast<uintptr_t>(output)});
            return refhost::kHostSuccess;
        });
    }

    // Subscribers of `command` in calling order, as the model has them.
    std::vector<uint32_t> Expected(uint32_t command) const {
        std::vector<uint32_t> out;
        auto it = registry_.find(command);
        if (it == registry_.end()) return out;
        for (const auto& [key, entry] : it->second) out.push_back(entry.module);
        return out;
    }

    // The instance's number in the high half: a run that outlives its
    // instance shows where it came from.
    uint64_t NextSerial() { return (static_cast<uint64_t>(g_instance) << 32) | ++serial_; }

    // Waits for the run of `serial` and compares it with `want`.
    void Check(uint64_t serial, uint32_t command, const std::vector<uint32_t>& want) {
        expected_[serial] = want.size();
        const std::vector<Receipt> got = g_receipts.WaitFor(serial, want.size());
        std::string seen;
        for (const Receipt& r : got) seen += std::to_string(r.subscriber) + " ";
        std::string wanted;
        for (uint32_t m : want) wanted += std::to_string(m) + " ";
        if (got.size() != want.size()) {
            Mismatch("serial " + Name(serial) + " reached [" + seen + "], expected [" + wanted +
                     "]");
        }
        for (size_t i = 0; i < want.size(); ++i) {
            if (got[i].subscriber != want[i] || got[i].command != command) {
                Mismatch("serial " + Name(serial) + " order [" + seen + "], expected [" + wanted +
                         "]");
            }
        }
    }

    void Subscription(uint32_t cmd, uint32_t command, uint32_t order, uint32_t module) {
        KIVO_DataHandleWrapper message(0u);
        if (order != 9999 || module % 2 == 0) KIVO_Msg_PutUInt32(message.handle, TAG_ORDER, order);
        KIVO_Msg_PutUInt32(message.handle, TAG_MODULE_ID, module);
        KIVO_Msg_PutUInt32(message.handle, TAG_INTERFACE_ID, 1);
        KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, command);
        Plugin_Interface_CallFunc(manager_, cmd, &message, 0);
        std::map<uint32_t, ModelEntry>& list = registry_[command];
        const bool subscribe = cmd == CMD_SUBSCRIBE || cmd == CMD_SUBSCRIBE_2;
        auto it = list.find(order);
        if (subscribe) {
            if (it != list.end() && it->second.module == module) {
                ++it->second.count;
            } else {
                list[order] = {module, 1};
            }
        } else if (it != list.end() && it->second.module == module) {
            if (--it->second.count == 0) list.erase(it);
        }
        if (list.empty()) registry_.erase(command);
    }

    void Deliver(uint32_t interfaceId, uint32_t command, uint8_t a) {
        const uint64_t serial = NextSerial();
        std::unique_ptr<KIVO_CommandRecord> record(new KIVO_CommandRecord());
        memset(record.get(), 0, sizeof(*record));
        memcpy(record->body, &serial, sizeof(serial));
        record->commandId = command;
        const bool sync = a % 2 == 0;
        record->deliveryMode = sync ? 1u : (a & 2 ? 0u : 65537u);
        if (a & 4) KIVO_Msg_CreateDataHandle(a, &record->dataHandle);
        uint8_t reply[72];
        memset(reply, 0xA5, sizeof(reply));
        const std::vector<uint32_t> want = Expected(command);
        if (interfaceId == 41) {
            Plugin_Interface_CallFunc(manager_, CMD_DELIVER_COMMAND, record.get(),
                                      reinterpret_cast<uintptr_t>(reply));
        } else {
            Plugin_Interface_CallFunc(translator_, command, record.get(),
                                      reinterpret_cast<uintptr_t>(reply));
        }
        if (sync) {
            // Everything has arrived by the return.
            expected_[serial] = want.size();
            if (g_receipts.WaitFor(serial, 0).size() != want.size()) {
                Mismatch("synchronous delivery returned before all subscribers were called");
            }
        }
        Check(serial, command, want);
        KIVO_Msg_DestroyDataHandle(&record->dataHandle);
    }

    void ScheduleNow(uint32_t command, uint8_t a) {
        const uint64_t serial = NextSerial();
        std::unique_ptr<KIVO_Task> task(new KIVO_Task());
        memcpy(task->body, &serial, sizeof(serial));
        task->body[8] = 1;
        task->commandId = command;
        if (a & 1) KIVO_Msg_CreateDataHandle(3, &task->attachedHandle());
        const std::vector<uint32_t> want = Expected(command);
        Plugin_Interface_CallFunc(manager_, CMD_SCHEDULE_TASK, task.get(), a);
        Check(serial, command, want);
        if (a & 1) KIVO_Msg_DestroyDataHandle(&task->attachedHandle());
    }

    void ScheduleTimed(uint32_t command, uint8_t a, uint32_t amount) {
        const uint64_t serial = NextSerial();
        std::unique_ptr<KIVO_Task> task(new KIVO_Task());
        memcpy(task->body, &serial, sizeof(serial));
        task->body[8] = 1;
        task->commandId = command;
        int64_t due = 0;
        switch (a % 4) {
            case 0:  // relative
                task->dueTime = -static_cast<int64_t>(amount + 1) * kMs / 4;
                due = now_ + (amount + 1) * kMs / 4;
                break;
            case 1:  // absolute ahead
                due = task->dueTime = now_ + static_cast<int64_t>(amount) * kMs / 4;
                break;
            case 2:  // absolute in the past
                due = task->dueTime =
                    std::max<int64_t>(1, now_ - static_cast<int64_t>(amount) * kMs);
                break;
            default:  // far
                due = task->dueTime = now_ + static_cast<int64_t>(amount + 1) * 3600 * 1000 * kMs;
                break;
        }
        if (due <= 0) due = task->dueTime = 1;
        if (a & 4) KIVO_Msg_CreateDataHandle(3, &task->attachedHandle());
        const uintptr_t argument = a >> 3;
        Plugin_Interface_CallFunc(manager_, CMD_SCHEDULE_TASK, task.get(), argument);
        if (task->dueTime != due) Mismatch("due time written back differs from the model");
        stored_.push_back({serial, command, due, argument});
        RunDue({});
    }

    void LegacySchedule(uint32_t command, uint8_t a) {
        const uint32_t legacy[] = {CMD_LEGACY_SCHEDULE_1, CMD_LEGACY_SCHEDULE_2,
                                   CMD_LEGACY_SCHEDULE_3};
        const uint64_t serial = NextSerial();
        std::unique_ptr<KIVO_CommandRecord> record(new KIVO_CommandRecord());
        memset(record.get(), 0, sizeof(*record));
        memcpy(record->body, &serial, sizeof(serial));
        record->body[8] = 1;  // becomes a task record
        record->commandId = command;
        record->deliveryMode = a;
        const std::vector<uint32_t> want = Expected(command);
        Plugin_Interface_CallFunc(translator_, legacy[a % 3], record.get(), 0);
        Check(serial, command, want);
    }

    void RunNow(std::vector<uint32_t> ids) {
        bool inUse = false;
        for (uint32_t id : ids)
            inUse = inUse || (id >= kCommandBase && id < kCommandBase + kCommands);
        if (inUse) {
            const uint64_t serial = NextSerial();
            std::unique_ptr<KIVO_Task> task(new KIVO_Task());
            memcpy(task->body, &serial, sizeof(serial));
            task->body[8] = 1;
            task->commandId = kSentinel;
            task->dueTime = now_ + 1000LL * 3600 * 1000 * kMs;
            Plugin_Interface_CallFunc(manager_, CMD_SCHEDULE_TASK, task.get(), 0);
            stored_.push_back({serial, kSentinel, task->dueTime, 0});
            ids.push_back(kSentinel);
        }
        KIVO_DataHandleWrapper message(0u);
        for (uint32_t id : ids) KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, id);
        Plugin_Interface_CallFunc(manager_, CMD_RUN_TASKS_NOW, &message, 0);
        RunDue(std::set<uint32_t>(ids.begin(), ids.end()));
    }

    // Runs, in the model, every stored task that is due or listed, and
    // checks each run.
    void RunDue(const std::set<uint32_t>& listed) {
        std::vector<ModelTask> runs;
        std::vector<ModelTask> left;
        for (const ModelTask& t : stored_) {
            (t.due <= now_ || listed.count(t.command) != 0 ? runs : left).push_back(t);
        }
        stored_ = left;
        for (const ModelTask& t : runs) {
            const std::vector<uint32_t> want = Expected(t.command);
            Check(t.serial, t.command, want);
            for (const Receipt& r : g_receipts.WaitFor(t.serial, 0)) {
                if (r.output != t.runArgument) Mismatch("task run with another output pointer");
                if (r.dueTime != t.due) Mismatch("task run with another due time");
                if (listed.count(t.command) == 0 && r.dueTime > now_) Mismatch("task ran early");
            }
        }
    }

    struct Listing {
        std::vector<uint64_t> serials;
        std::vector<int64_t> dues;
        std::vector<uintptr_t> arguments;
        size_t stopAfter;
    };
    static uint8_t List(KIVO_TaskEntry* entry, uintptr_t context) {
        Listing* l = reinterpret_cast<Listing*>(context);
        l->serials.push_back(SerialOf(entry->task.body));
        l->dues.push_back(entry->task.dueTime);
        l->arguments.push_back(entry->runArgument);
        return l->serials.size() < l->stopAfter ? 1 : 0;
    }

    void Enumerate(uint8_t a) {
        Listing listing{{}, {}, {}, a % 8 == 0 ? 1 + a / 8 % 4 : SIZE_MAX};
        using Callback = KIVO_TaskCallback;
        Callback callback = &List;
        Plugin_Interface_CallFunc(manager_, CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(callback),
                                  reinterpret_cast<uintptr_t>(&listing));
        const size_t n = std::min(listing.stopAfter, stored_.size());
        if (listing.serials.size() != n) {
            Mismatch("enumeration listed " + std::to_string(listing.serials.size()) +
                     " tasks, expected " + std::to_string(n));
        }
        for (size_t i = 0; i < n; ++i) {
            if (listing.serials[i] != stored_[i].serial || listing.dues[i] != stored_[i].due ||
                listing.arguments[i] != stored_[i].runArgument) {
                Mismatch("enumeration entry " + std::to_string(i) + " differs");
            }
        }
    }

    void Advance(int64_t delta) {
        platform::testing::AdvanceManualClock(delta);
        now_ += delta;
        RunDue({});
    }

    void Notify(uint8_t a) {
        const uint32_t types[] = {NOTIFY_MODULE_INFO_LIST, NOTIFY_MODULE_VERSION, 4107, 4110};
        const uint32_t type = types[a % 4];
        const bool withReply = (a & 4) == 0;
        KIVO_DataHandleWrapper reply(a);
        const uint32_t result =
            Plugin_Interface_OnNotify(type, nullptr, withReply ? &reply : nullptr);
        const bool known = type == NOTIFY_MODULE_INFO_LIST || type == NOTIFY_MODULE_VERSION;
        const uint32_t want = fuzz_support::ExpectedAnswer(type, withReply);
        if (result != want)
            Mismatch("notification " + std::to_string(type) + " answered otherwise");
        if (known && withReply && kivo_msg::Inspect(reply.handle).children.size() != 1) {
            Mismatch("notification reply without its one child");
        }
    }

  private:
    refhost::ReferenceHost host_;
    ICommonPluginInterface* manager_ = nullptr;
    ICommonPluginInterface* translator_ = nullptr;
    int64_t now_ = 0;
    uint64_t serial_ = 0;
    std::map<uint32_t, std::map<uint32_t, ModelEntry>> registry_;
    std::vector<ModelTask> stored_;
    std::map<uint64_t, size_t> expected_;  // serial -> subscriber calls
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512) return 0;
    Reader in(data, size);
    {
        Session session;
        session.Run(&in);
        session.Finish();
    }
    return 0;
}
