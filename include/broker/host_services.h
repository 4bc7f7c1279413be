// The host services table: what a host hands the module at initialisation.
//
// The table begins with three plain function pointers, each taking the table
// itself first. The module uses these three slots and nothing else of the
// host; a host may place further data of its own after them.
//
// Every use is one sequence on one thread: GetInterface; then, only when the
// handle is not 0, at most one SendCommand with it; then ReleaseInterface with
// the same handle, 0 included. The slots may be called from many threads at
// once; their results other than GetInterface's handle are not used.
#ifndef BROKER_HOST_SERVICES_H_
#define BROKER_HOST_SERVICES_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostServicesTable HostServicesTable;

struct HostServicesTable {
    // Returns a handle on (module, interface), or 0 when the host has none.
    uint32_t (*GetInterface)(HostServicesTable* table, uint32_t module_id, uint32_t interface_id);
    // Ends the use of a handle; accepts 0.
    uint32_t (*ReleaseInterface)(HostServicesTable* table, uint32_t handle);
    // Runs `command` on the handle's interface. When it returns, the target
    // has finished with `input` and has written `output`.
    uint32_t (*SendCommand)(HostServicesTable* table, uint32_t handle, uint32_t command,
                            void* input, void* output);
};

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // BROKER_HOST_SERVICES_H_
