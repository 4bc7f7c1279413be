/*
 * Forwards one command to the host, or silently drops it, leaving output untouched, while no table
 * is set.
 */
#include "framework/core/broker/entry/module_host_port.h"

#include "framework/core/broker/core/plugin_interface_class.h"

namespace broker {

void ModuleHostPort::Send(uint32_t moduleId, uint32_t interfaceId, uint32_t commandId, void* input,
                          void* output) {
    // Loaded once, so the null check and the target see the same pointer.
    HostServicesTable* table = table_.load(std::memory_order_acquire);
    if (table == nullptr) return;
    PluginInterfaceClass target(table, moduleId, interfaceId);
    target.Send(commandId, input, output);
}

}  // namespace broker
