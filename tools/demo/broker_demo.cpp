// broker_demo: loads a module into the reference host, runs it from
// initialisation to uninitialisation and prints every step, the host calls
// that the module made and whether every handle was released. When the
// module is the broker, it also puts it to work in between: two subscribers,
// a synchronous and an asynchronous delivery, a timed task, a run-now
// request, an enumeration and a legacy command.
//
// Usage: broker_demo [module-path]
// Exits 0 when every step succeeded, 1 otherwise.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/records.h"
#include "broker/task_callback.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "refhost/reference_host.h"

namespace {

// Drives one module through its whole life inside a reference host and judges it by what the host
// recorded. Run owns the sequence: it loads the module, initialises it, optionally hands it to
// PutToWork, shuts it down, then checks handles and messages. PutToWork sends commands to the
// broker, and the subscribers it registered print what comes back, on whatever thread the call
// arrives. Checks combine their results with &=, which does not short-circuit, so a failed check
// still lets the later steps and the shutdown run. The thread ID stored here lets subscribers tell
// a call on the demo's own thread from one made elsewhere.
const std::thread::id kMainThread = std::this_thread::get_id();

// Threads by the order in which they first called the host; "main" for the
// demo's own thread.
class ThreadNames {
  public:
    // Looks the ID up in the list and adds it when it is new, so the same thread keeps its number.
    // The first unknown ID is appended at index 0 and becomes "thread 1"; a later lookup finds
    // index 0 and returns 0 + 1, the same name.
    std::string Name(const std::thread::id& id) {
        if (id == main_) {
            return "main";
        }
        for (size_t i = 0; i < seen_.size(); ++i) {
            if (seen_[i] == id) {
                return "thread " + std::to_string(i + 1);
            }
        }
        seen_.push_back(id);
        return "thread " + std::to_string(seen_.size());
    }

  private:
    // Taken when the object is constructed, so the object must be created on the thread that is to
    // be called "main".
    std::thread::id main_ = std::this_thread::get_id();
    // Append only: a thread's number is its index plus one, so removing or reordering entries
    // would rename threads already printed.
    std::vector<std::thread::id> seen_;
};

// Runs one export and reports its result; false when it is not `expected`.
// Whatever the module sends meanwhile prints between the two lines.
template <typename Call>
bool Step(const char* name, Call call, uint32_t expected) {
    printf("%s\n", name);
    uint32_t result = call();
    // The comparison is exact, so a result other than the expected code counts as a failure.
    bool ok = result == expected;
    printf("  -> 0x%08" PRIX32 "%s\n", result, ok ? "" : "  (unexpected)");
    return ok;
}

// Returns false only when a required interface is missing. An absent optional one prints "none"
// and still passes, which lets modules other than the broker run through the same steps.
bool ShowInterface(refhost::LoadedModule& module, uint32_t interfaceId, bool required) {
    std::string label = "QueryInterface(" + std::to_string(interfaceId) + ")";
    ICommonPluginInterface* iface = module.QueryInterface(interfaceId);
    if (iface == nullptr) {
        printf("%-32s none%s\n", label.c_str(), required ? "  (missing)" : "");
        return !required;
    }
    ModuleVersion version{};
    iface->GetModuleVersion(&version);
    printf("%-32s interface %" PRIu32 " of module %" PRIu32 ", version %" PRIu32 ".%" PRIu32
           ".%" PRIu32 ".%" PRIu32 "\n",
           label.c_str(), iface->GetInterfaceID(), iface->GetModuleID(), version.major,
           version.minor, version.build, version.revision);
    return true;
}

// --- The broker at work ------------------------------------------------------

constexpr uint32_t kNews = 5000;      // delivered as command records
// The next ID, 5002 (kReminder + 1), is also used, for the task that only a run-now request
// starts.
constexpr uint32_t kReminder = 5001;  // delivered by task runs
// Upper limit handed to each WaitForSends call, so a delivery that never comes ends in a failed
// check and not in a hang.
constexpr std::chrono::milliseconds kDemoWait(10000);

using Clock = std::chrono::steady_clock;

// A subscriber that prints what it receives and signs the reply area.
struct DemoSubscriber {
    const char* name;
    uint32_t moduleId;
    uint32_t interfaceId;
    uint32_t order;
    size_t replyOffset;  // where it signs a synchronous delivery's reply
};

// The reply offsets are 16 bytes apart and each signature is limited to 16 bytes, so the two
// cannot overwrite each other. Later steps use entry 0 as the logger, so the order of the entries
// matters.
const DemoSubscriber kSubscribers[] = {
    {"logger", 10, 1, 5, 0},
    {"mailer", 11, 1, 10, 16},
};

// The command ID decides how the untyped input is read: 5000 as a command record, everything else
// as a task. A new command ID with another input type needs its own case here, or its memory is
// read with the wrong layout.
const char* TextOf(uint32_t command, const void* input) {
    if (input == nullptr) return "";
    if (command == kNews) return static_cast<const KIVO_CommandRecord*>(input)->text;
    return static_cast<const KIVO_Task*>(input)->text;
}

void RegisterSubscribers(refhost::ReferenceHost& host, Clock::time_point start) {
    for (const DemoSubscriber& subscriber : kSubscribers) {
        // The handler captures the subscriber and the start time by value, so it does not depend
        // on the loop variable or on this function's parameters after the function returns.
        host.RegisterInterface(
            subscriber.moduleId, subscriber.interfaceId,
            [subscriber, start](uint32_t command, void* input, void* output) {
                const long long ms = static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                        .count());
                printf(
                    "  %-6s got command %" PRIu32 " \"%s\" at %lld ms%s\n", subscriber.name,
                    command, TextOf(command, input), ms,
                    std::this_thread::get_id() == kMainThread ? " (on the caller's thread)" : "");
                // Only news calls that bring an output area are signed. The asynchronous delivery
                // passes 0 for the reply, and task runs use other command IDs.
                if (command == kNews && output != nullptr) {
                    // The limit of 16 includes the terminating null: "logger ok" takes 10 bytes at
                    // offset 0, "mailer ok" 10 bytes at offset 16.
                    snprintf(static_cast<char*>(output) + subscriber.replyOffset, 16, "%s ok",
                             subscriber.name);
                }
                return refhost::kHostSuccess;
            });
    }
}

// A subscription message: order key, interface, and one listed command ID.
void Subscription(refhost::LoadedModule& module, ICommonPluginInterface* broker, uint32_t command,
                  const DemoSubscriber& subscriber, uint32_t listed) {
    KIVO_DataHandleWrapper message(0u);
    KIVO_Msg_PutUInt32(message.handle, TAG_ORDER, subscriber.order);
    KIVO_Msg_PutUInt32(message.handle, TAG_MODULE_ID, subscriber.moduleId);
    KIVO_Msg_PutUInt32(message.handle, TAG_INTERFACE_ID, subscriber.interfaceId);
    KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, listed);
    // Passes the address of the wrapper, not the handle inside it. The wrapper is a local, so it
    // outlives the call and ends with this function.
    module.CallFunc(broker, command, &message, 0);
}

// Mode 1 is used for the synchronous deliveries and mode 0 for the asynchronous one. The record is
// zeroed first, so fields not set here are 0, and text longer than the field is cut off.
KIVO_CommandRecord NewsRecord(uint32_t mode, const char* text) {
    KIVO_CommandRecord record;
    memset(&record, 0, sizeof(record));
    record.commandId = kNews;
    record.deliveryMode = mode;
    snprintf(record.text, sizeof(record.text), "%s", text);
    return record;
}

uint8_t CountTask(KIVO_TaskEntry* entry, uintptr_t context) {
    printf("  stored: command %" PRIu32 " \"%s\"\n", entry->task.commandId, entry->task.text);
    // The context is the address of the int in StoredTasks, carried through the broker as an
    // integer.
    ++*reinterpret_cast<int*>(context);
    return true;
}

int StoredTasks(refhost::LoadedModule& module, ICommonPluginInterface* broker) {
    int count = 0;
    // The callback travels as the input pointer and the counter's address as the last argument.
    // The count is read right after the call, so this relies on the callback running before
    // CallFunc returns.
    module.CallFunc(broker, CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(&CountTask),
                    reinterpret_cast<uintptr_t>(&count));
    return count;
}

// Prints only on failure and hands the condition back, so a check can be reported and added to the
// result in one expression.
bool Expect(bool condition, const char* what) {
    if (!condition) printf("  ** %s\n", what);
    return condition;
}

bool PutToWork(refhost::ReferenceHost& host, refhost::LoadedModule& module) {
    ICommonPluginInterface* broker = module.QueryInterface(broker::kTaskManagerInterfaceId);
    ICommonPluginInterface* legacy = module.QueryInterface(broker::kTranslatorInterfaceId);
    if (broker == nullptr || legacy == nullptr) return false;
    const Clock::time_point start = Clock::now();
    RegisterSubscribers(host, start);
    bool ok = true;

    printf("\nSubscribe logger (order 5) and mailer (order 10) to %" PRIu32 " and %" PRIu32 "\n",
           kNews, kReminder);
    for (const DemoSubscriber& subscriber : kSubscribers) {
        Subscription(module, broker, CMD_SUBSCRIBE, subscriber, kNews);
        Subscription(module, broker, CMD_SUBSCRIBE, subscriber, kReminder);
    }

    printf("Deliver %" PRIu32 " synchronously, with a reply area\n", kNews);
    {
        KIVO_CommandRecord record = NewsRecord(1, "synchronous news");
        // Zeroed so that both halves read as empty strings if nobody signs; the comparison below
        // then fails cleanly.
        char reply[72] = {};
        module.CallFunc(broker, CMD_DELIVER_COMMAND, &record, reinterpret_cast<uintptr_t>(reply));
        printf("  reply area: \"%s\", \"%s\"\n", reply, reply + 16);
        ok &= Expect(strcmp(reply, "logger ok") == 0 && strcmp(reply + 16, "mailer ok") == 0,
                     "the reply area does not hold both signatures");
    }

    printf("Deliver %" PRIu32 " asynchronously\n", kNews);
    {
        KIVO_CommandRecord record = NewsRecord(0, "asynchronous news");
        module.CallFunc(broker, CMD_DELIVER_COMMAND, &record, 0);
        // The expected number is cumulative: two news calls from the synchronous delivery plus two
        // from this one make 4. Adding a news delivery earlier in the sequence means raising it.
        ok &=
            Expect(host.WaitForSends(kNews, 4, kDemoWait), "the asynchronous delivery is missing");
    }

    printf("Schedule %" PRIu32 " 200 ms from now, and another one an hour from now\n", kReminder);
    {
        KIVO_Task soon;
        soon.commandId = kReminder;
        snprintf(soon.text, sizeof(soon.text), "due in 200 ms");
        // Negative means relative to now: 200 ms times 10,000 units per ms gives -2,000,000.
        soon.dueTime = -200 * 10000;  // 100-ns units, relative
        module.CallFunc(broker, CMD_SCHEDULE_TASK, &soon, 0);
        KIVO_Task later;
        later.commandId = kReminder + 1;
        snprintf(later.text, sizeof(later.text), "due in an hour");
        // One hour is 3,600 s times 10,000,000 units, or 36,000,000,000. That exceeds 32 bits,
        // hence the LL suffix.
        later.dueTime = -36000000000LL;
        module.CallFunc(broker, CMD_SCHEDULE_TASK, &later, 0);
        // Counted before the wait below, while the 200 ms task is still expected in the store
        // beside the hourly one. After the wait the first task has run and the count would differ.
        ok &= Expect(StoredTasks(module, broker) == 2, "two tasks should be stored");
        ok &= Expect(host.WaitForSends(kReminder, 2, kDemoWait), "the timed task did not run");
    }

    printf("Subscribe logger to %" PRIu32 " and run it now\n", kReminder + 1);
    {
        // Nobody subscribed to 5002 until now, so without this the run would have no subscriber to
        // reach and the wait below would time out. Only the logger subscribes, hence one expected
        // send.
        Subscription(module, broker, CMD_SUBSCRIBE, kSubscribers[0], kReminder + 1);
        KIVO_DataHandleWrapper message(0u);
        KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, kReminder + 1);
        module.CallFunc(broker, CMD_RUN_TASKS_NOW, &message, 0);
        ok &= Expect(host.WaitForSends(kReminder + 1, 1, kDemoWait), "the run-now did not run");
        // Also confirms that the 200 ms task left the store after its run, not just the one run
        // now.
        ok &= Expect(StoredTasks(module, broker) == 0, "no task should be left");
    }

    printf("Legacy command 124097 through interface 42 (a task due at once)\n");
    {
        KIVO_CommandRecord record = NewsRecord(1, "legacy reminder");
        // Replaces the news ID that NewsRecord filled in, so the resulting task reaches the
        // reminder subscribers. Two sends came from the timed task and two come from this one,
        // hence the 4 below.
        record.commandId = kReminder;
        module.CallFunc(legacy, 124097, &record, 0);
        ok &= Expect(host.WaitForSends(kReminder, 4, kDemoWait), "the legacy task did not run");
    }

    printf("Unsubscribe everything\n");
    for (const DemoSubscriber& subscriber : kSubscribers) {
        Subscription(module, broker, CMD_UNSUBSCRIBE, subscriber, kNews);
        Subscription(module, broker, CMD_UNSUBSCRIBE, subscriber, kReminder);
    }
    // The loop covers only the two shared commands; the logger's extra subscription to 5002 has to
    // be removed separately.
    Subscription(module, broker, CMD_UNSUBSCRIBE, kSubscribers[0], kReminder + 1);
    {
        KIVO_CommandRecord record = NewsRecord(1, "nobody listens");
        // The count is compared before and after, because earlier deliveries are still in the
        // host's record. Mode 1 is synchronous, so no wait is needed before the second reading.
        const size_t before = host.SendsOf(kNews).size();
        module.CallFunc(broker, CMD_DELIVER_COMMAND, &record, 0);
        ok &= Expect(host.SendsOf(kNews).size() == before, "a subscriber is still reached");
    }
    return ok;
}

// Whether a pointer argument was given; its value says nothing to a reader.
const char* Given(const void* pointer) {
    return pointer != nullptr ? "given" : "null";
}

void PrintCalls(const refhost::ReferenceHost& host) {
    std::vector<refhost::CallRecord> calls = host.Calls();
    // Created anew for each printout, so threads are numbered by their first appearance in this
    // list of calls.
    ThreadNames threads;
    printf("\nHost calls made by the module: %zu\n", calls.size());
    for (const refhost::CallRecord& call : calls) {
        switch (call.slot) {
            case refhost::Slot::GetInterface:
                printf("  #%-3" PRIu64 " GetInterface(%" PRIu32 ", %" PRIu32 ") -> handle %" PRIu32,
                       call.sequence, call.moduleId, call.interfaceId, call.result);
                break;
            case refhost::Slot::SendCommand:
                printf("  #%-3" PRIu64 " SendCommand(handle %" PRIu32 ", command %" PRIu32
                       ", input %s, output %s) -> 0x%08" PRIX32,
                       call.sequence, call.handle, call.command, Given(call.input),
                       Given(call.output), call.result);
                break;
            case refhost::Slot::ReleaseInterface:
                printf("  #%-3" PRIu64 " ReleaseInterface(handle %" PRIu32 ") -> 0x%08" PRIX32,
                       call.sequence, call.handle, call.result);
                break;
        }
        // Each case above leaves its line open; the thread name and the line end are added here
        // for all of them.
        printf("  [%s]\n", threads.Name(call.thread).c_str());
    }
}

int Run(const std::string& path) {
    refhost::ReferenceHost host;
    // Registered before the module is loaded, so that the peer can already be found when the
    // module asks for it during initialisation.
    host.RegisterInterface(broker::kPeerModuleId, broker::kPeerInterfaceId,
                           [](uint32_t command, void* input, void* output) {
                               printf("  peer (%" PRIu32 ", %" PRIu32 ") received command %" PRIu32
                                      ", input %s, output %s\n",
                                      broker::kPeerModuleId, broker::kPeerInterfaceId, command,
                                      Given(input), Given(output));
                               return refhost::kHostSuccess;
                           });

    printf("Loading %s\n", path.c_str());
    std::string error;
    std::shared_ptr<refhost::LoadedModule> module = host.LoadModule(path, &error);
    if (module == nullptr) {
        fprintf(stderr, "broker_demo: %s\n", error.c_str());
        return 1;
    }
    // Decides two things below: whether the two broker interfaces must exist, and whether the
    // module is put to work.
    const bool isBroker = module->moduleId() == broker::kModuleId;

    bool ok = true;
    ok &= Step(
        "Initialize", [&] { return module->Initialize(host.Table()); }, RC_SUCCESS);
    ok &= Step(
        "PostInitialize", [&] { return module->PostInitialize(); }, RC_SUCCESS);
    ok &= ShowInterface(*module, broker::kTaskManagerInterfaceId, isBroker);
    ok &= ShowInterface(*module, broker::kTranslatorInterfaceId, isBroker);
    printf("%-32s %" PRIu32 "\n", "GetModuleID", module->GetModuleID());
    ModuleVersion version{};
    // The module must return the very pointer it was given, not merely fill in the structure.
    if (module->GetModuleVersion(&version) != &version) {
        printf("GetModuleVersion did not return its argument\n");
        ok = false;
    }
    printf("%-32s %" PRIu32 ".%" PRIu32 ".%" PRIu32 ".%" PRIu32 "\n", "GetModuleVersion",
           version.major, version.minor, version.build, version.revision);
    // Placed between PostInitialize and PreUninitialize, the span in which the module is fully up.
    if (isBroker) ok &= PutToWork(host, *module);
    printf("\n");
    ok &= Step(
        "PreUninitialize", [&] { return module->PreUninitialize(); }, RC_SUCCESS);
    ok &= Step(
        "Uninitialize", [&] { return module->Uninitialize(); }, RC_SUCCESS);

    // Printed after Uninitialize so that handles released during shutdown are in the list and
    // count towards the balance below.
    PrintCalls(host);
    bool balanced = host.IsBalanced();
    printf("Handle balance: %s\n", host.BalanceReport().c_str());
    ok &= balanced;

    // Drops the demo's own shared reference first, so that it does not keep the module alive while
    // the host unloads.
    module.reset();
    host.UnloadAllModules();
    printf("Unloaded\n");
    // Read after unloading, so messages the module frees only while going away are not counted as
    // left over.
    const uint32_t messages = KIVO_MsgInspect_LiveMessages();
    printf("Messages still alive: %" PRIu32 "\n", messages);
    ok &= messages == 0;

    if (!ok) {
        fprintf(stderr, "broker_demo: the module did not behave as expected (see above)\n");
        return 1;
    }
    printf("Done\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Too many arguments end with exit code 2 before a host is created, which keeps a usage error
    // apart from a failed run.
    if (argc > 2) {
        fprintf(stderr, "usage: %s [module-path]\n", argv[0]);
        return 2;
    }
    try {
        // Without an argument the path comes from a macro that the build has to define as a
        // string.
        return Run(argc == 2 ? argv[1] : BROKER_DEMO_DEFAULT_MODULE);
    } catch (const std::exception& e) {
        fprintf(stderr, "broker_demo: %s\n", e.what());
        return 1;
    }
}
