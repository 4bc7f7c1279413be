// Fuzz target: raw bytes into the payloads of interface 41. Each input
// builds subscription and run-now messages put by put from the bytes, and
// task records whose plain fields (body, command ID, words, text, due time,
// extension) come from the bytes, and sends them to one module instance
// under the manual clock, with one subscriber on every command ID it uses.
// Nothing may crash or trip a sanitizer, and after Uninitialize every share
// is released and every host handle given back.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/records.h"
#include "broker/task_callback.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz_support::Reader;

uint8_t CountEntries(KIVO_TaskEntry*, uintptr_t context) {
    uint32_t* left = reinterpret_cast<uint32_t*>(context);
    return --*left != 0;
}

void Schedule(ICommonPluginInterface* manager, Reader* in) {
    std::unique_ptr<KIVO_Task> task(new KIVO_Task());
    in->bytes(task->body, 16);
    task->commandId = 600 + in->byte() % 4;
    task->auxWord = static_cast<uint16_t>(in->u16());
    task->modeWord = static_cast<uint16_t>(in->u16());
    in->bytes(task->text, sizeof(task->text));  // not always NUL-terminated
    in->bytes(task->extension.lead, sizeof(task->extension.lead));
    in->bytes(task->extension.tail, 8);
    const uint8_t due = in->byte();
    switch (due % 4) {
        case 0:
            task->dueTime = 0;
            break;
        case 1:
            task->dueTime = -static_cast<int64_t>(in->u32());
            break;
        case 2:
            task->dueTime = static_cast<int64_t>(in->u32()) << (due >> 2 & 31);
            break;
        default:
            task->dueTime = INT64_MIN + in->byte();  // the most negative delays
            break;
    }
    const bool attached = (due & 0x80) != 0;
    if (attached) KIVO_Msg_CreateDataHandle(in->byte(), &task->attachedHandle());
    fuzz_support::FillMessage(in, task->payload.handle, 1);
    const uint32_t result =
        Plugin_Interface_CallFunc(manager, CMD_SCHEDULE_TASK, task.get(), in->byte());
    if (result != RC_SUCCESS) fuzz_support::Fail("interface 41 answered other than RC_SUCCESS");
    // The caller keeps its attached message only for a task that runs at once.
    if (attached && task->dueTime == 0) KIVO_Msg_DestroyDataHandle(&task->attachedHandle());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    Reader in(data, size);
    refhost::ReferenceHost host;
    // The output pointer of a task run is the run argument, a plain value:
    // the subscriber never writes through it.
    host.RegisterInterface(50, 1, [](uint32_t, void*, void*) { return refhost::kHostSuccess; });
    platform::testing::UseManualClock(133000000000000000LL);
    if (Plugin_Interface_Initialize(host.Table()) != RC_SUCCESS) fuzz_support::Fail("Initialize");
    ICommonPluginInterface* manager = Plugin_Interface_QueryInterface(41);
    {
        // The subscriber, on every command ID the tasks use.
        KIVO_DataHandleWrapper subscribe(0u);
        KIVO_Msg_PutUInt32(subscribe.handle, TAG_MODULE_ID, 50);
        KIVO_Msg_PutUInt32(subscribe.handle, TAG_INTERFACE_ID, 1);
        for (uint32_t id = 600; id < 604; ++id)
            KIVO_Msg_PutUInt32(subscribe.handle, TAG_ID_LIST, id);
        Plugin_Interface_CallFunc(manager, CMD_SUBSCRIBE, &subscribe, 0);
    }
    uint8_t reply[72] = {};
    while (in.more()) {
        const uint8_t op = in.byte();
        switch (op % 5) {
            case 0: {
                // Any command of the range and around it, with a message
                // built from the bytes (or none).
                const uint32_t command = 34095 + in.byte() % 12;
                if (command == CMD_SCHEDULE_TASK || command == CMD_ENUMERATE_TASKS ||
                    command == CMD_DELIVER_COMMAND) {
                    break;  // those take records and callbacks, below
                }
                KIVO_DataHandleWrapper message(in.u16());
                fuzz_support::FillMessage(&in, message.handle, 2);
                Plugin_Interface_CallFunc(manager, command, (op & 0x80) ? nullptr : &message,
                                          in.u32());
                break;
            }
            case 1:
                Schedule(manager, &in);
                break;
            case 2: {
                std::unique_ptr<KIVO_CommandRecord> record(new KIVO_CommandRecord());
                in.bytes(record.get(), 916);
                record->commandId = 600 + in.byte() % 4;
                record->deliveryMode = in.byte() % 2 == 0 ? 1u : in.u32();
                in.bytes(record->text, sizeof(record->text));
                memset(&record->dataHandle, 0, sizeof(record->dataHandle));
                if (op & 0x40) KIVO_Msg_CreateDataHandle(in.byte(), &record->dataHandle);
                Plugin_Interface_CallFunc(manager, CMD_DELIVER_COMMAND, record.get(),
                                          (op & 0x80) ? 0 : reinterpret_cast<uintptr_t>(reply));
                KIVO_Msg_DestroyDataHandle(&record->dataHandle);
                break;
            }
            case 3: {
                uint32_t stopAfter = 1 + in.byte() % 4;
                using Callback = KIVO_TaskCallback;
                Callback callback = &CountEntries;
                Plugin_Interface_CallFunc(manager, CMD_ENUMERATE_TASKS,
                                          (op & 0x80) ? nullptr : reinterpret_cast<void*>(callback),
                                          reinterpret_cast<uintptr_t>(&stopAfter));
                break;
            }
            default:
                platform::testing::AdvanceManualClock(static_cast<int64_t>(in.u32()) << (op >> 4));
                break;
        }
    }
    Plugin_Interface_Uninitialize();
    fuzz_support::ExpectClean(host);
    return 0;
}
