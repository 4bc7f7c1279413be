// ModuleHostPort: the core's way out to the host (HostPort) over the
// module-wide host services table: each Send reads the table as it is at
// that moment and holds one interface handle for the one command
// (PluginInterfaceClass).
//
// Ownership: borrows the table pointer it reads (ModuleState::hostTable),
// which lives as long as the module; owns nothing.
//
// Threads: any; the table pointer is read atomically, nothing else is shared.
#ifndef BROKER_ENTRY_MODULE_HOST_PORT_H_
#define BROKER_ENTRY_MODULE_HOST_PORT_H_

#include <stdint.h>

#include <atomic>

#include "broker/host_services.h"
#include "framework/core/broker/core/host_port.h"

namespace broker {

class ModuleHostPort final : public HostPort {
  public:
    explicit ModuleHostPort(const std::atomic<HostServicesTable*>& table) : table_(table) {}
    ModuleHostPort(const ModuleHostPort&) = delete;
    ModuleHostPort& operator=(const ModuleHostPort&) = delete;

    void Send(uint32_t moduleId, uint32_t interfaceId, uint32_t commandId, void* input,
              void* output) override;

  private:
    const std::atomic<HostServicesTable*>& table_;  // read atomically, see above
};

}  // namespace broker

#endif  // BROKER_ENTRY_MODULE_HOST_PORT_H_
