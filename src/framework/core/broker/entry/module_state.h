// The module-wide state: the host services table (with the core's way out
// to the host over it) and the two interface objects, empty while the
// library is loaded and not initialised.
//
// The lifecycle exports write all three without a lock; the host must not
// run them concurrently with each other or with calls into the interfaces.
// The host table pointer is also read by the module's own threads (workers,
// delivery threads), once for every subscriber they call, so it is atomic.
#ifndef BROKER_ENTRY_MODULE_STATE_H_
#define BROKER_ENTRY_MODULE_STATE_H_

#include <atomic>

#include "broker/host_services.h"
#include "framework/core/broker/core/host_port.h"

namespace broker {

class TaskManager;
class SimpleCommandTranslator;

struct ModuleState {
    // Set by Plugin_Interface_Initialize, cleared by Plugin_Interface_Uninitialize
    // once both objects are gone. Read from any thread.
    std::atomic<HostServicesTable*> hostTable{nullptr};
    // The core's way out to the host, over hostTable; handed to the core
    // that the module builds.
    HostPort hostPort{hostTable};
    // Owned; written only by the lifecycle exports (no lock, see above).
    TaskManager* taskManager = nullptr;
    // Owned; written only by the lifecycle exports (no lock, see above).
    SimpleCommandTranslator* translator = nullptr;
};

extern ModuleState g_module;

// The host table as it is now; null when the module has none.
inline HostServicesTable* CurrentHostTable() {
    return g_module.hostTable.load(std::memory_order_acquire);
}

}  // namespace broker

#endif  // BROKER_ENTRY_MODULE_STATE_H_
