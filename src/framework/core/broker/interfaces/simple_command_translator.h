// SimpleCommandTranslator: interface 42, which turns legacy command IDs into
// commands of interface 41 (TaskManager).
//
// Ownership: the module-wide state owns the one translator between
// Plugin_Interface_Initialize and Plugin_Interface_Uninitialize. The
// translator does not own its TaskManager: the module creates the task manager
// first and destroys it first, and nothing calls the translator in between.
//
// Threads: CallFunc and the identity operations may be called from many
// threads at once; `taskManager` is fixed at construction, so it needs no
// lock.
#ifndef BROKER_INTERFACES_SIMPLE_COMMAND_TRANSLATOR_H_
#define BROKER_INTERFACES_SIMPLE_COMMAND_TRANSLATOR_H_

#include <stdint.h>

#include "broker/common_plugin_interface.h"

namespace broker {

class TaskManager;

class SimpleCommandTranslator : public ICommonPluginInterface {
  public:
    // `manager` is not owned and may be null (then every command does nothing).
    explicit SimpleCommandTranslator(TaskManager* manager);
    ~SimpleCommandTranslator() override;

    SimpleCommandTranslator(const SimpleCommandTranslator&) = delete;
    SimpleCommandTranslator& operator=(const SimpleCommandTranslator&) = delete;

    uint32_t GetModuleID() override;     // 4
    uint32_t GetInterfaceID() override;  // 42
    // Fills `out` with 3, 9, 1152, 0 when it is not null; returns `out`.
    ModuleVersion* GetModuleVersion(ModuleVersion* out) override;
    // The legacy translation (simple_command_translator_commands.cpp).
    // Always returns RC_SUCCESS.
    uint32_t CallFunc(uint32_t command, void* payload, uintptr_t extra) override;

    // The task manager that commands are passed to; may be null.
    TaskManager* Manager() const { return taskManager_; }

  private:
    TaskManager* const taskManager_;  // not owned; fixed at construction (no lock)
};

}  // namespace broker

#endif  // BROKER_INTERFACES_SIMPLE_COMMAND_TRANSLATOR_H_
