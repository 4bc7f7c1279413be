/* The message library's counters for msvc_host.exe, read through the C
   declarations of kivo_msg_inspect.h (its C++ part needs a standard library,
   which the freestanding host does not have). */
#include "kivo_msg/kivo_msg_inspect.h"

uint32_t MsvcHost_LiveShares(void) {
    return KIVO_MsgInspect_LiveShares();
}

uint32_t MsvcHost_LiveMessages(void) {
    return KIVO_MsgInspect_LiveMessages();
}
