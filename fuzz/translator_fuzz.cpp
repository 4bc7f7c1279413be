// Fuzz target: raw bytes as legacy command records into interface 42. The
// record's bytes (body, command ID, delivery mode, a text without a NUL,
// the reserved tail) and the command come from the input; the record's
// message is empty or a real one, as a caller's would be. Schedule commands
// become tasks, the rest deliveries; a subscriber receives both. Nothing may
// crash or trip a sanitizer; a registered task carries at most 36 text
// characters, and after Uninitialize everything is released.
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

uint8_t CheckStored(KIVO_TaskEntry* entry, uintptr_t) {
    if (memchr(entry->task.text, 0, 37) == nullptr || entry->task.text[36] != 0) {
        fuzz_support::Fail("a legacy task's text is not ended within its 37 bytes");
    }
    if (entry->task.auxWord != 0) fuzz_support::Fail("a legacy task's word at 920 is not 0");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    fuzz_support::Reader in(data, size);
    refhost::ReferenceHost host;
    host.RegisterInterface(51, 1, [](uint32_t command, void* input, void* output) {
        if (input == nullptr) fuzz_support::Fail("delivery without input");
        (void)command;
        (void)output;
        return refhost::kHostSuccess;
    });
    platform::testing::UseManualClock(133000000000000000LL);
    if (Plugin_Interface_Initialize(host.Table()) != RC_SUCCESS) fuzz_support::Fail("Initialize");
    ICommonPluginInterface* translator = Plugin_Interface_QueryInterface(42);
    ICommonPluginInterface* manager = Plugin_Interface_QueryInterface(41);
    {
        KIVO_DataHandleWrapper subscribe(0u);
        KIVO_Msg_PutUInt32(subscribe.handle, TAG_MODULE_ID, 51);
        KIVO_Msg_PutUInt32(subscribe.handle, TAG_INTERFACE_ID, 1);
        for (uint32_t id : {0u, 1u, 24106u, 124097u, 0xFFFFFFFFu}) {
            KIVO_Msg_PutUInt32(subscribe.handle, TAG_ID_LIST, id);
        }
        Plugin_Interface_CallFunc(manager, CMD_SUBSCRIBE, &subscribe, 0);
    }
    uint8_t reply[72] = {};
    while (in.more()) {
        const uint8_t op = in.byte();
        const uint32_t commands[] = {CMD_LEGACY_SCHEDULE_1,
                                     CMD_LEGACY_SCHEDULE_2,
                                     CMD_LEGACY_SCHEDULE_3,
                                     124096,
                                     0,
                                     in.u32()};
        const uint32_t command = commands[op % 6];
        std::unique_ptr<KIVO_CommandRecord> record(new KIVO_CommandRecord());
        in.bytes(record->body, 32);
        memset(record->body + 32, op, sizeof(record->body) - 32);
        const uint32_t ids[] = {0, 1, 24106, 0xFFFFFFFFu};
        record->commandId = (op & 0x40) ? in.u32() : ids[in.byte() % 4];
        record->deliveryMode = (op & 0x20) ? 1u : in.u32();
        in.bytes(record->text, sizeof(record->text));
        in.bytes(record->reserved, sizeof(record->reserved));
        memset(&record->dataHandle, 0, sizeof(record->dataHandle));
        if (op & 0x10) KIVO_Msg_CreateDataHandle(in.byte(), &record->dataHandle);
        if (op & 0x08) fuzz_support::FillMessage(&in, record->dataHandle, 1);
        const uint32_t result = Plugin_Interface_CallFunc(
            translator, command, (op & 0x80) && (op & 7) == 7 ? nullptr : record.get(),
            (op & 4) ? 0 : reinterpret_cast<uintptr_t>(reply));
        if (result != RC_SUCCESS) fuzz_support::Fail("interface 42 answered other than RC_SUCCESS");
        KIVO_Msg_DestroyDataHandle(&record->dataHandle);
        using Callback = KIVO_TaskCallback;
        Callback check = &CheckStored;
        Plugin_Interface_CallFunc(manager, CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(check), 0);
    }
    Plugin_Interface_Uninitialize();
    fuzz_support::ExpectClean(host);
    return 0;
}
