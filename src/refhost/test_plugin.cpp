// A minimal module with the ten exports, for the reference host's tests and
// the demo's fallback. See test_plugin.h for what its interface does.
#include "refhost/test_plugin.h"

#include <atomic>
#include <new>

#include "broker/common_plugin_interface.h"
#include "broker/host_services.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"

namespace {

// Implements a small loadable module whose C exports share one interface object and one stored
// host table. Initialize stores the table and creates the object, QueryInterface hands that object
// out, and the CallFunc export forwards commands to it. Echo and count are answered locally, while
// relay commands and the two peer notices go out through SendThroughHost, which reads the stored
// table. Uninitialize deletes the object and clears the table, so pointers obtained from
// QueryInterface must not be used after it.
class CountingInterface : public ICommonPluginInterface {
  public:
    uint32_t GetModuleID() override { return refhost::kTestPluginModuleId; }
    uint32_t GetInterfaceID() override { return refhost::kTestPluginInterfaceId; }
    ModuleVersion* GetModuleVersion(ModuleVersion* out) override;
    uint32_t CallFunc(uint32_t command, void* payload, uintptr_t extra) override;

  private:
    std::atomic<uint32_t> commands_{0};  // atomic: CallFunc runs on many threads
};

// Lifecycle exports run one at a time (no lock); the table is read by
// CallFunc on any thread, so it is atomic.
std::atomic<HostServicesTable*> g_table{nullptr};
// Owned by this module and only lent out by QueryInterface. CallFunc receives the object as its
// target argument instead of reading this pointer.
CountingInterface* g_interface = nullptr;

ModuleVersion* FillVersion(ModuleVersion* out) {
    if (out != nullptr) {
        out->major = refhost::kTestPluginVersion[0];
        out->minor = refhost::kTestPluginVersion[1];
        out->build = refhost::kTestPluginVersion[2];
        out->revision = refhost::kTestPluginVersion[3];
    }
    return out;
}

ModuleVersion* CountingInterface::GetModuleVersion(ModuleVersion* out) {
    return FillVersion(out);
}

// A result of 0 can mean no table, no handle or a command that returned 0. Without a table,
// handleOut is not written at all.
uint32_t SendThroughHost(uint32_t moduleId, uint32_t interfaceId, uint32_t command, void* input,
                         void* output, uint32_t* handleOut) {
    HostServicesTable* table = g_table.load();
    if (table == nullptr) {
        return 0;
    }
    uint32_t handle = table->GetInterface(table, moduleId, interfaceId);
    uint32_t result = 0;
    if (handle != 0) {
        result = table->SendCommand(table, handle, command, input, output);
    }
    // Runs for handle 0 too, so each GetInterface is paired with one release.
    table->ReleaseInterface(table, handle);
    if (handleOut != nullptr) {
        *handleOut = handle;
    }
    return result;
}

uint32_t CountingInterface::CallFunc(uint32_t command, void* payload, uintptr_t extra) {
    // Keeps this call's own number, whatever other threads add meanwhile: after two echoes, a
    // count command writes 3. Unknown commands are counted too.
    uint32_t count = ++commands_;
    // The integer carries an address; 0 becomes a null pointer, which the cases below test for.
    uint32_t* out = reinterpret_cast<uint32_t*>(extra);
    switch (command) {
        case refhost::kTestCommandEcho:
            if (payload != nullptr && out != nullptr) {
                *out = *static_cast<const uint32_t*>(payload);
            }
            break;
        case refhost::kTestCommandCount:
            if (out != nullptr) {
                *out = count;
            }
            break;
        case refhost::kTestCommandRelay:
            if (payload != nullptr) {
                auto* relay = static_cast<refhost::TestRelay*>(payload);
                relay->result = SendThroughHost(relay->moduleId, relay->interfaceId, relay->command,
                                                relay->input, relay->output, &relay->handle);
            }
            break;
        default:
            break;
    }
    // Unknown commands and null pointers also end here. A relayed command's result is found only
    // in the TestRelay.
    return RC_SUCCESS;
}

}  // namespace

extern "C" {

PLUGIN_EXPORT uint32_t Plugin_Interface_Initialize(HostServicesTable* table) {
#ifdef REFHOST_TEST_PLUGIN_REFUSING
    // The refusing build of this module fails its Initialize.
    (void)table;
    return RC_INITIALIZE_FAILED;
#else
    g_table.store(table);
    // A second Initialize without Uninitialize replaces the table but keeps the object and its
    // running count.
    if (g_interface == nullptr) {
        g_interface = new (std::nothrow) CountingInterface();
    }
    return RC_SUCCESS;
#endif
}

PLUGIN_EXPORT uint32_t Plugin_Interface_PostInitialize(void) {
    SendThroughHost(broker::kPeerModuleId, broker::kPeerInterfaceId, CMD_PEER_SUBSCRIBE, nullptr,
                    nullptr, nullptr);
    return RC_SUCCESS;
}

PLUGIN_EXPORT uint32_t Plugin_Interface_PreUninitialize(void) {
    // Must precede Uninitialize: once the table is cleared, SendThroughHost returns without
    // sending.
    SendThroughHost(broker::kPeerModuleId, broker::kPeerInterfaceId, CMD_PEER_UNSUBSCRIBE, nullptr,
                    nullptr, nullptr);
    return RC_SUCCESS;
}

PLUGIN_EXPORT uint32_t Plugin_Interface_Uninitialize(void) {
    delete g_interface;
    g_interface = nullptr;
    g_table.store(nullptr);
    return RC_SUCCESS;
}

#ifndef REFHOST_TEST_PLUGIN_INCOMPLETE
// The incomplete build of this module lacks these two exports.
PLUGIN_EXPORT uint32_t Plugin_Interface_OnNotify(uint32_t, void*, KIVO_DataHandleWrapper*) {
    return RC_UNKNOWN_NOTIFICATION;
}

// Does nothing because every QueryInterface result is the same object; deleting it here would
// leave other holders dangling.
PLUGIN_EXPORT void Plugin_Interface_Release(ICommonPluginInterface*) {}
#endif

PLUGIN_EXPORT ICommonPluginInterface* Plugin_Interface_QueryInterface(uint32_t interface_id) {
    // Also null for the right ID before Initialize; the CallFunc export answers such a target with
    // RC_NULL_INTERFACE.
    return interface_id == refhost::kTestPluginInterfaceId ? g_interface : nullptr;
}

PLUGIN_EXPORT uint32_t Plugin_Interface_GetModuleID(void) {
    return refhost::kTestPluginModuleId;
}

PLUGIN_EXPORT ModuleVersion* Plugin_Interface_GetModuleVersion(ModuleVersion* out) {
    return FillVersion(out);
}

PLUGIN_EXPORT uint32_t Plugin_Interface_CallFunc(ICommonPluginInterface* target, uint32_t command,
                                                 void* payload, uintptr_t extra) {
    if (target == nullptr) {
        return RC_NULL_INTERFACE;
    }
    return target->CallFunc(command, payload, extra);
}

}  // extern "C"
