/*
 * Defines the one state object that the module's exports share, starting out empty.
 */
#include "framework/core/broker/entry/module_state.h"

namespace broker {

ModuleState g_module;

}  // namespace broker
