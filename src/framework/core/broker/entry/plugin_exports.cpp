// The ten exports of the module: lifecycle, interfaces, notifications and
// identity. Every body is wrapped so that no exception reaches the host,
// which may be written in C.
#include "broker/plugin_exports.h"

#include <memory>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "framework/core/broker/core/module_identity.h"
#include "framework/core/broker/core/plugin_interface_class.h"
#include "framework/core/broker/entry/module_information.h"
#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/interfaces/simple_command_translator.h"
#include "framework/core/broker/interfaces/task_manager.h"
#include "platform/foreign_call.h"

namespace broker {

namespace {

// Tells the peer interface (module 2, interface 21) of the module's start or
// shutdown: one message with TAG_ID_LIST = 0 and, for the subscription, the
// translator's module and interface ID, all put as signed values.
void NotifyPeer(uint32_t command, bool nameTranslator) {
    HostServicesTable* table = CurrentHostTable();
    if (table == nullptr) return;

    KIVO_DataHandleWrapper message(0u);
    KIVO_Msg_PutInt32(message.handle, TAG_ID_LIST, 0);
    if (nameTranslator) {
        KIVO_Msg_PutInt32(message.handle, TAG_MODULE_ID, static_cast<int32_t>(kModuleId));
        KIVO_Msg_PutInt32(message.handle, TAG_INTERFACE_ID,
                          static_cast<int32_t>(kTranslatorInterfaceId));
    }
    PluginInterfaceClass peer(table, kPeerModuleId, kPeerInterfaceId);
    peer.Send(command, &message, nullptr);
}  // the handle goes back first, then the message's share

}  // namespace

}  // namespace broker

using broker::g_module;

extern "C" {

uint32_t Plugin_Interface_Initialize(HostServicesTable* table) {
    try {
        g_module.hostTable.store(table, std::memory_order_release);
        if (g_module.taskManager != nullptr) return RC_SUCCESS;

        // Both objects or neither: a core that cannot be built (or a
        // translator that cannot be allocated) leaves the module as it was,
        // and a later call may try again.
        std::unique_ptr<broker::TaskManager> manager(new broker::TaskManager(g_module.hostPort));
        std::unique_ptr<broker::SimpleCommandTranslator> translator;
        if (g_module.translator == nullptr) {
            translator.reset(new broker::SimpleCommandTranslator(manager.get()));
        }
        g_module.taskManager = manager.release();
        if (translator) g_module.translator = translator.release();
        return RC_SUCCESS;
    } catch (...) {
        return RC_INITIALIZE_FAILED;
    }
}

uint32_t Plugin_Interface_PostInitialize(void) {
    try {
        // Only a translator that exists is announced: after a failed
        // Initialize there is none, and nothing is sent.
        if (g_module.translator != nullptr) broker::NotifyPeer(CMD_PEER_SUBSCRIBE, true);
    } catch (...) {
    }
    return RC_SUCCESS;
}

uint32_t Plugin_Interface_PreUninitialize(void) {
    try {
        broker::NotifyPeer(CMD_PEER_UNSUBSCRIBE, false);
    } catch (...) {
    }
    return RC_SUCCESS;
}

uint32_t Plugin_Interface_Uninitialize(void) {
    try {
        // The task manager goes first: its core stops the scheduler thread
        // and the workers, which may still read the host table.
        if (g_module.taskManager != nullptr) {
            delete g_module.taskManager;
            g_module.taskManager = nullptr;
        }
        if (g_module.translator != nullptr) {
            delete g_module.translator;
            g_module.translator = nullptr;
        }
        g_module.hostTable.store(nullptr, std::memory_order_release);
    } catch (...) {
    }
    return RC_SUCCESS;
}

uint32_t Plugin_Interface_OnNotify(uint32_t type, void* /*unused*/, KIVO_DataHandleWrapper* reply) {
    try {
        return broker::HandleNotification(type, reply);
    } catch (...) {
        // Out of memory while building a reply: nothing was nested.
        return RC_UNKNOWN_NOTIFICATION;
    }
}

ICommonPluginInterface* Plugin_Interface_QueryInterface(uint32_t interface_id) {
    switch (interface_id) {
        case broker::kTaskManagerInterfaceId:
            return g_module.taskManager;
        case broker::kTranslatorInterfaceId:
            return g_module.translator;
        default:
            return nullptr;
    }
}

void Plugin_Interface_Release(ICommonPluginInterface* /*target*/) {
    // Interfaces count no references; they live until Plugin_Interface_Uninitialize.
}

uint32_t Plugin_Interface_GetModuleID(void) {
    return broker::kModuleId;
}

ModuleVersion* Plugin_Interface_GetModuleVersion(ModuleVersion* out) {
    return broker::FillModuleVersion(out);
}

uint32_t Plugin_Interface_CallFunc(ICommonPluginInterface* target, uint32_t command, void* payload,
                                   uintptr_t extra) {
    if (target == nullptr) return RC_NULL_INTERFACE;
    try {
        return platform::ForeignCall::Run(
            [=] { return target->CallFunc(command, payload, extra); });
    } catch (...) {
        // The module's own interfaces report nothing of what their operations
        // meet; a foreign target's exception is reported, not passed off as
        // success.
        const bool own = target == static_cast<ICommonPluginInterface*>(g_module.taskManager) ||
                         target == static_cast<ICommonPluginInterface*>(g_module.translator);
        return own ? RC_SUCCESS : RC_CALL_FAILED;
    }
}

}  // extern "C"
