// The example of the module authors' guide (docs/module-authors.md): a
// subscriber module that talks to the broker only through the host services
// table it was given, and the command handler of its own interface, which
// receives the deliveries and the task runs. The reference host stands in for
// the framework.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "broker/data_handle_wrapper.h"
#include "broker/host_services.h"
#include "broker/ids.h"
#include "broker/records.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "refhost/reference_host.h"

namespace {

constexpr uint32_t kMyModule = 20, kMyInterface = 1;
constexpr uint32_t kNews = 5000, kReminder = 5001;

std::atomic<int> newsSeen{0}, remindersSeen{0};

// One command to interface 41 of module 4: GetInterface, at most one
// SendCommand, ReleaseInterface (also for handle 0).
uint32_t CallBroker(HostServicesTable* table, uint32_t command, void* input, void* output) {
    uint32_t handle = table->GetInterface(table, 4, 41);
    uint32_t result = 0;
    if (handle != 0) result = table->SendCommand(table, handle, command, input, output);
    table->ReleaseInterface(table, handle);
    return result;
}

// Subscribe (or unsubscribe) this module's interface to a list of command IDs.
void Subscription(HostServicesTable* table, uint32_t command, uint32_t order) {
    KIVO_DataHandleWrapper message(0u);  // our share, released at the end of scope
    KIVO_Msg_PutUInt32(message.handle, TAG_ORDER, order);  // absent: 9999
    KIVO_Msg_PutUInt32(message.handle, TAG_MODULE_ID, kMyModule);
    KIVO_Msg_PutUInt32(message.handle, TAG_INTERFACE_ID, kMyInterface);
    KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, kNews);
    KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, kReminder);
    CallBroker(table, command, &message, nullptr);  // CMD_SUBSCRIBE or CMD_UNSUBSCRIBE
}

// The handler of our interface: the broker calls it through SendCommand.
uint32_t OnCommand(uint32_t command, void* input, void* output) {
    if (command == kNews) {
        // A delivery: the broker's copy of the command record, and its
        // 72-byte reply area (a synchronous caller gets it back). The record's
        // message belongs to the delivery: read it, never release it.
        const KIVO_CommandRecord* record = static_cast<const KIVO_CommandRecord*>(input);
        uint32_t value = 0;
        KIVO_Msg_GetUInt32At(record->dataHandle, 1, 0, &value);
        snprintf(static_cast<char*>(output), 72, "news %u seen", value);
        ++newsSeen;
    } else if (command == kReminder) {
        // A task run: the job's copy of the task record; output is the run
        // argument given with CMD_SCHEDULE_TASK (here: a counter of ours).
        const KIVO_Task* task = static_cast<const KIVO_Task*>(input);
        if (strcmp(task->text, "reminder") == 0 && output != nullptr) {
            ++*static_cast<std::atomic<int>*>(output);
        }
    }
    return 0;
}

// A task 100 ms from now; the record's payload share stays ours and goes
// with `task`, the broker keeps its own copy.
void ScheduleReminder(HostServicesTable* table, std::atomic<int>* runArgument) {
    KIVO_Task task;
    task.commandId = kReminder;
    snprintf(task.text, sizeof(task.text), "reminder");
    task.dueTime = -100 * 10000;  // 100-ns units; negative: from now
    CallBroker(table, CMD_SCHEDULE_TASK, &task, runArgument);
}

// A synchronous delivery with a message, as any module may send one.
std::string DeliverNews(HostServicesTable* table) {
    KIVO_DataHandleWrapper message(0u);
    KIVO_Msg_PutUInt32(message.handle, 1, 42);
    KIVO_CommandRecord record;
    memset(&record, 0, sizeof(record));
    record.commandId = kNews;
    record.deliveryMode = 1;             // exactly 1: synchronous
    record.dataHandle = message.handle;  // the broker takes a share of its own
    char reply[72] = {};
    CallBroker(table, CMD_DELIVER_COMMAND, &record, reply);
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    bool ok = true;
    {
        refhost::ReferenceHost host;
        host.RegisterInterface(kMyModule, kMyInterface, &OnCommand);
        std::shared_ptr<refhost::LoadedModule> broker = host.LoadModule(argv[1]);
        if (broker == nullptr || broker->Initialize(host.Table()) != RC_SUCCESS) return 1;
        HostServicesTable* table = host.Table();  // what our Initialize would have got

        Subscription(table, CMD_SUBSCRIBE, 5);
        ok &= DeliverNews(table) == "news 42 seen";
        ScheduleReminder(table, &remindersSeen);
        for (int i = 0; i < 1000 && remindersSeen == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ok &= remindersSeen == 1 && newsSeen == 1;
        Subscription(table, CMD_UNSUBSCRIBE, 5);
        broker->Uninitialize();
        ok &= host.IsBalanced();
    }
    ok &= KIVO_MsgInspect_LiveMessages() == 0;
    printf("module author example: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
