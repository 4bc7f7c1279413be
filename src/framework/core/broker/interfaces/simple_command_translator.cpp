// SimpleCommandTranslator: construction, destruction and identity of
// interface 42.
#include "framework/core/broker/interfaces/simple_command_translator.h"

#include "broker/ids.h"
#include "framework/core/broker/core/module_identity.h"

namespace broker {

// Keeps the pointer without taking ownership; the module state owns the manager.
SimpleCommandTranslator::SimpleCommandTranslator(TaskManager* manager) : taskManager_(manager) {}

// Must not use taskManager_: Uninitialize deletes the task manager before the translator, so the
// pointer already dangles here.
SimpleCommandTranslator::~SimpleCommandTranslator() = default;

uint32_t SimpleCommandTranslator::GetModuleID() {
    return kModuleId;
}

uint32_t SimpleCommandTranslator::GetInterfaceID() {
    return kTranslatorInterfaceId;
}

ModuleVersion* SimpleCommandTranslator::GetModuleVersion(ModuleVersion* out) {
    return FillModuleVersion(out);
}

}  // namespace broker
