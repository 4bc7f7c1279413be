// A module loaded from a shared library with its ten exports resolved.
//
// Typed calls of the exports; no lock, the exports carry their own rules (the
// lifecycle exports must not run concurrently). Shared by whoever holds it:
// the reference host, each handle out on one of its interfaces, callers.
// Destruction runs Plugin_Interface_Uninitialize first when Initialize was
// called through this object and Uninitialize was not, then closes the
// library.
#ifndef REFHOST_LOADED_MODULE_H_
#define REFHOST_LOADED_MODULE_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "broker/common_plugin_interface.h"
#include "broker/host_services.h"
#include "broker/plugin_exports.h"

namespace refhost {

class LoadedModule {
  public:
    // Loads `path` (RTLD_NOW | RTLD_LOCAL) and resolves every export; a path
    // without a folder part is the file of that name in the current folder,
    // never a library found on the system's search path. On failure returns
    // null and, when `error` is not null, says why (a file that cannot be
    // loaded, or the names of the missing exports).
    static std::shared_ptr<LoadedModule> Open(const std::string& path, std::string* error);

    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    const std::string& path() const { return path_; }
    // Plugin_Interface_GetModuleID as read once at load.
    uint32_t moduleId() const { return moduleId_; }
    // Initialize was called through this object and Uninitialize was not.
    bool initialized() const { return initialized_; }

    uint32_t Initialize(HostServicesTable* table);
    uint32_t PostInitialize();
    uint32_t PreUninitialize();
    uint32_t Uninitialize();
    uint32_t OnNotify(uint32_t type, void* unused, KIVO_DataHandleWrapper* reply);
    ICommonPluginInterface* QueryInterface(uint32_t interfaceId);
    void Release(ICommonPluginInterface* target);
    uint32_t GetModuleID();
    ModuleVersion* GetModuleVersion(ModuleVersion* out);
    uint32_t CallFunc(ICommonPluginInterface* target, uint32_t command, void* payload,
                      uintptr_t extra);

  private:
    LoadedModule() = default;

    // All written once by Open, before the object is shared; read-only after.
    std::string path_;
    void* library_ = nullptr;
    uint32_t moduleId_ = 0;
    Plugin_Interface_Initialize_Fn initialize_ = nullptr;
    Plugin_Interface_Lifecycle_Fn postInitialize_ = nullptr;
    Plugin_Interface_Lifecycle_Fn preUninitialize_ = nullptr;
    Plugin_Interface_Lifecycle_Fn uninitialize_ = nullptr;
    Plugin_Interface_OnNotify_Fn onNotify_ = nullptr;
    Plugin_Interface_QueryInterface_Fn queryInterface_ = nullptr;
    Plugin_Interface_Release_Fn release_ = nullptr;
    Plugin_Interface_GetModuleID_Fn getModuleId_ = nullptr;
    Plugin_Interface_GetModuleVersion_Fn getModuleVersion_ = nullptr;
    Plugin_Interface_CallFunc_Fn callFunc_ = nullptr;
    // Initialize called and Uninitialize not since; only the lifecycle
    // exports touch it, which the host runs one at a time (no lock).
    bool initialized_ = false;
};

}  // namespace refhost

#endif  // REFHOST_LOADED_MODULE_H_
