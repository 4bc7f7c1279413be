// TaskManager: interface 41, the module's command interface. It owns the
// broker core (TaskManagerImp) and hands every command of CallFunc to one of
// the core's operations.
//
// Ownership: the module-wide state owns the one TaskManager between
// Plugin_Interface_Initialize and Plugin_Interface_Uninitialize; the
// TaskManager owns its TaskManagerImp, created by the constructor and
// destroyed by the destructor. Hosts and other modules borrow the object
// through Plugin_Interface_QueryInterface and never delete it.
//
// Threads: construction and destruction run on the lifecycle thread with no
// call in progress. CallFunc and the identity operations may be called from
// many threads at once; `imp` is written only by construction and
// destruction, so it needs no lock (the core locks its own tables).
#ifndef BROKER_INTERFACES_TASK_MANAGER_H_
#define BROKER_INTERFACES_TASK_MANAGER_H_

#include <stdint.h>

#include "broker/common_plugin_interface.h"

namespace broker {

class HostPort;
class TaskManagerImp;

class TaskManager : public ICommonPluginInterface {
  public:
    // Creates the broker core, which starts its worker pool and scheduler
    // thread and calls subscribers through `host` (borrowed; it outlives
    // this object). Throws when the core cannot be built; nothing is left
    // then.
    explicit TaskManager(const HostPort& host);
    // Destroys the broker core (stops its scheduler thread and worker pool).
    ~TaskManager() override;

    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    uint32_t GetModuleID() override;     // 4
    uint32_t GetInterfaceID() override;  // 41
    // Fills `out` with 3, 9, 1152, 0 when it is not null; returns `out`.
    ModuleVersion* GetModuleVersion(ModuleVersion* out) override;
    // The command decoder of interface 41 (task_manager_commands.cpp).
    // Always returns RC_SUCCESS.
    uint32_t CallFunc(uint32_t command, void* payload, uintptr_t extra) override;

    // The owned broker core; never null while the object exists.
    TaskManagerImp* Imp() const { return imp_; }

  private:
    TaskManagerImp* imp_;  // owned; written only by construction and destruction (no lock)
};

}  // namespace broker

#endif  // BROKER_INTERFACES_TASK_MANAGER_H_
