// HostPort: the broker core's one way out to the host. Every subscriber call
// of a delivery or a task run goes through it: it reads the host services
// table from the source it was given, as the table is at that moment, and
// holds one interface handle for the one command (PluginInterfaceClass). The
// module's entry room owns the source (the module-wide table pointer) and
// the port over it, and hands the port to the core at construction; a test
// may hand in a port over a table of its own.
//
// Ownership: the port borrows its source, which outlives it; the core
// borrows its port, which outlives the core and its threads.
//
// Threads: Send is called from any thread (callers, delivery threads,
// workers), with no lock of the core held; the source is read atomically,
// nothing else is shared.
#ifndef BROKER_CORE_HOST_PORT_H_
#define BROKER_CORE_HOST_PORT_H_

#include <stdint.h>

#include <atomic>

#include "broker/host_services.h"
#include "framework/core/broker/core/plugin_interface_class.h"

namespace broker {

class HostPort {
  public:
    explicit HostPort(const std::atomic<HostServicesTable*>& table) : table_(table) {}
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    // Runs `commandId` once on the interface (moduleId, interfaceId) as the
    // host gives it now: one GetInterface / SendCommand / ReleaseInterface
    // sequence; nothing while the source holds no table. The result is not
    // used.
    void Send(uint32_t moduleId, uint32_t interfaceId, uint32_t commandId, void* input,
              void* output) const {
        HostServicesTable* table = table_.load(std::memory_order_acquire);
        if (table == nullptr) return;
        PluginInterfaceClass target(table, moduleId, interfaceId);
        target.Send(commandId, input, output);
    }

  private:
    const std::atomic<HostServicesTable*>& table_;  // read atomically, see above
};

}  // namespace broker

#endif  // BROKER_CORE_HOST_PORT_H_
