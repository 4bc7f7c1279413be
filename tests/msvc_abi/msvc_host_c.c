/* The C side of msvc_host.exe: every header a C host includes, compiled as C
   by clang's MSVC mode, and the message library's counters read through
   their C declarations (the C++ part of kivo_msg_inspect.h needs a standard
   library, which the freestanding host does not have). */
#include "broker/common_plugin_interface.h"
#include "broker/host_services.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/task_callback.h"
#include "kivo_msg/kivo_msg.h"
#include "kivo_msg/kivo_msg_inspect.h"

uint32_t MsvcHost_LiveShares(void) {
    return KIVO_MsgInspect_LiveShares();
}

uint32_t MsvcHost_LiveMessages(void) {
    return KIVO_MsgInspect_LiveMessages();
}

/* What C sees of the declarations: 1 when it matches what C++ sees. */
int MsvcHost_CLayoutAgrees(void) {
    Plugin_Interface_GetModuleVersion_Fn getVersion = Plugin_Interface_GetModuleVersion;
    return sizeof(ModuleVersion) == 16 && sizeof(KIVO_DataHandle) == 12 &&
           sizeof(HostServicesTable) == 3 * sizeof(void*) && getVersion != 0;
}
