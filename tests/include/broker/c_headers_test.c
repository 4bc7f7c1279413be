/* The headers a host written in C includes, compiled as C (C99, pedantic,
   every warning an error) and used: the exports' declarations and function
   types, the host services table, the enumeration callback and the message
   library with its inspection counters. */
#include <stdio.h>

#include "broker/common_plugin_interface.h"
#include "broker/host_services.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/task_callback.h"
#include "kivo_msg/kivo_msg.h"
#include "kivo_msg/kivo_msg_inspect.h"

static uint8_t CountEntry(KIVO_TaskEntry* entry, uintptr_t context) {
    (void)entry;
    ++*(uint32_t*)context;
    return 1;
}

int main(void) {
    int failures = 0;
    ModuleVersion version = {3, 9, 1152, 0};
    Plugin_Interface_GetModuleVersion_Fn getVersion = 0;
    Plugin_Interface_CallFunc_Fn callFunc = 0;
    KIVO_TaskCallback callback = CountEntry;
    uint32_t entries = 0;
    KIVO_DataHandle handle = {{0, 0, 0}};
    HostServicesTable table = {0, 0, 0};

    (void)getVersion;
    (void)callFunc;
    (void)table;
    callback(0, (uintptr_t)&entries);
    if (sizeof(ModuleVersion) != 16 || version.build != 1152 || entries != 1) ++failures;
    if (sizeof(KIVO_DataHandle) != 12 || RC_CALL_FAILED != 0xE0FF0005u) ++failures;

    if (KIVO_Msg_CreateDataHandle(5, &handle) != KIVO_MSG_OK) ++failures;
    if (KIVO_MsgInspect_LiveShares() != 1) ++failures;
    KIVO_Msg_DestroyDataHandle(&handle);
    if (KIVO_MsgInspect_LiveShares() != 0 || KIVO_MsgInspect_LiveMessages() != 0) ++failures;

    printf("%s\n", failures == 0 ? "c headers: ok" : "c headers: FAILED");
    return failures == 0 ? 0 : 1;
}
