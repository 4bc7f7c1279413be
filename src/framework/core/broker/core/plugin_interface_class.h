// PluginInterfaceClass: the scoped holder of one interface handle obtained
// from the host. Construction asks the host for (module, interface), Send
// runs at most one command on the handle, destruction gives the handle back,
// 0 included, so every GetInterface is matched by exactly one
// ReleaseInterface.
//
// Ownership: the holder owns its handle from construction to destruction;
// it does not own the host services table, which must outlive it.
//
// Each call of the host's slots is a ForeignCall: a foreign C++ exception
// from the host (or from the target it calls) ends Send or the construction
// as ForeignCallFailed, and the release in the destructor as if it had
// returned.
//
// Threads: one holder belongs to one thread for its whole life (the handle
// never leaves the sequence); many holders may exist on different threads at
// once, which the host's slots allow. No member needs a lock.
#ifndef BROKER_CORE_PLUGIN_INTERFACE_CLASS_H_
#define BROKER_CORE_PLUGIN_INTERFACE_CLASS_H_

#include <stdint.h>

#include "broker/host_services.h"
#include "platform/foreign_call.h"

namespace broker {

class PluginInterfaceClass {
  public:
    // Asks the host for the interface when `table` is not null; the handle
    // stays 0 when there is no table or the host has no such interface.
    PluginInterfaceClass(HostServicesTable* table, uint32_t moduleId, uint32_t interfaceId)
        : table_(table), handle_(0), valid_(false) {
        if (table != nullptr) {
            handle_ = platform::ForeignCall::Run(
                [=] { return table->GetInterface(table, moduleId, interfaceId); });
            valid_ = handle_ != 0;
        }
    }

    // Gives the handle back to the host, also when it is 0.
    virtual ~PluginInterfaceClass() {
        HostServicesTable* const table = table_;
        const uint32_t handle = handle_;
        if (table != nullptr) {
            platform::ForeignCall::Attempt([=] { return table->ReleaseInterface(table, handle); });
        }
    }

    PluginInterfaceClass(const PluginInterfaceClass&) = delete;
    PluginInterfaceClass& operator=(const PluginInterfaceClass&) = delete;

    // Runs `command` on the interface when there is one; the result is not used.
    void Send(uint32_t command, void* input, void* output) {
        if (valid_ && table_ != nullptr && handle_ != 0) {
            HostServicesTable* const table = table_;
            const uint32_t handle = handle_;
            platform::ForeignCall::Run(
                [=] { return table->SendCommand(table, handle, command, input, output); });
        }
    }

    bool IsValid() const { return valid_; }
    uint32_t Handle() const { return handle_; }

  private:
    HostServicesTable* const table_;  // not owned; may be null
    uint32_t handle_;                 // 0 when the host has no such interface
    bool valid_;                      // handle != 0
};

}  // namespace broker

#endif  // BROKER_CORE_PLUGIN_INTERFACE_CLASS_H_
