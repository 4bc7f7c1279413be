// ForeignCall where calls out of the module need no guard: Run is a plain
// call (foreign_call.h), and only the exception's text is defined here.
#include "platform/foreign_call.h"

namespace platform {

const char* ForeignCallFailed::what() const noexcept {
    return "a foreign C++ exception ended the call";
}

}  // namespace platform
