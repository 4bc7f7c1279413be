// TaskManager: construction, destruction and identity of interface 41.
#include "framework/core/broker/interfaces/task_manager.h"

#include "broker/ids.h"
#include "framework/core/broker/core/module_identity.h"
#include "framework/core/broker/core/task_manager_imp.h"

namespace broker {

TaskManager::TaskManager(const HostPort& host) : imp_(new TaskManagerImp(host)) {}

TaskManager::~TaskManager() {
    if (imp_ != nullptr) {
        delete imp_;  // through the core's virtual destructor
        imp_ = nullptr;
    }
}

uint32_t TaskManager::GetModuleID() {
    return kModuleId;
}

uint32_t TaskManager::GetInterfaceID() {
    return kTaskManagerInterfaceId;
}

ModuleVersion* TaskManager::GetModuleVersion(ModuleVersion* out) {
    return FillModuleVersion(out);
}

}  // namespace broker
