// SimpleCommandTranslator::CallFunc: the legacy command translator.
#if __has_include("framework/core/broker/interfaces/simple_command_translator.h")
#include "framework/core/broker/interfaces/simple_command_translator.h"

#include "broker/ids.h"

namespace broker {

uint32_t SimpleCommandTranslator::CallFunc(uint32_t, void*, uintptr_t) {
    return RC_SUCCESS;
}

}  // namespace broker
#endif
