// The module's identity as its interfaces and exports report it: module ID 4,
// version 3.9, build 1152, revision 0.
//
// Plain constants and one stateless helper; callable from any thread.
#ifndef BROKER_CORE_MODULE_IDENTITY_H_
#define BROKER_CORE_MODULE_IDENTITY_H_

#include "broker/common_plugin_interface.h"
#include "broker/ids.h"

namespace broker {

// Fills `out` with the module's version when it is not null; returns `out`
// unchanged, so a null record stays null.
inline ModuleVersion* FillModuleVersion(ModuleVersion* out) {
    if (out != nullptr) {
        out->major = kVersionMajor;
        out->minor = kVersionMinor;
        out->build = kVersionBuild;
        out->revision = kVersionRevision;
    }
    return out;
}

}  // namespace broker

#endif  // BROKER_CORE_MODULE_IDENTITY_H_
