// The one C++ throw of the MSVC-ABI module, in a file of its own: only it is
// built with exceptions on (/EHsc), since a function with destructors to run
// would need the platform runtime's frame handler, which these programs do
// not have.
#include "msvc_runtime.h"

namespace msvc_abi {

__declspec(noinline) void ThrowForeign(uint32_t value) {
    throw value;  // _CxxThrowException: the SEH exception 0xE06D7363
}

}  // namespace msvc_abi
