// The ten functions that a loadable module exports, with C linkage and
// undecorated names. Hosts resolve them by name after loading the module.
//
// The lifecycle exports (Initialize, PostInitialize, PreUninitialize,
// Uninitialize) must not run concurrently with one another or with calls
// into the module's interfaces; the others may be called from any thread.
// No exception leaves any of them.
#ifndef BROKER_PLUGIN_EXPORTS_H_
#define BROKER_PLUGIN_EXPORTS_H_

#include <stdint.h>

#include "broker/common_plugin_interface.h"
#include "broker/host_services.h"

#if defined(_WIN32)
// A Windows module lists its exports in a module-definition file.
#define PLUGIN_EXPORT
#elif defined(__GNUC__)
#define PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define PLUGIN_EXPORT
#endif

#ifdef __cplusplus
class KIVO_DataHandleWrapper;
extern "C" {
#else
typedef struct KIVO_DataHandleWrapper KIVO_DataHandleWrapper;
#endif

PLUGIN_EXPORT uint32_t Plugin_Interface_Initialize(HostServicesTable* table);
PLUGIN_EXPORT uint32_t Plugin_Interface_PostInitialize(void);
PLUGIN_EXPORT uint32_t Plugin_Interface_PreUninitialize(void);
PLUGIN_EXPORT uint32_t Plugin_Interface_Uninitialize(void);
PLUGIN_EXPORT uint32_t Plugin_Interface_OnNotify(uint32_t type, void* unused,
                                                 KIVO_DataHandleWrapper* reply);
PLUGIN_EXPORT ICommonPluginInterface* Plugin_Interface_QueryInterface(uint32_t interface_id);
PLUGIN_EXPORT void Plugin_Interface_Release(ICommonPluginInterface* target);
PLUGIN_EXPORT uint32_t Plugin_Interface_GetModuleID(void);
PLUGIN_EXPORT ModuleVersion* Plugin_Interface_GetModuleVersion(ModuleVersion* out);
PLUGIN_EXPORT uint32_t Plugin_Interface_CallFunc(ICommonPluginInterface* target, uint32_t command,
                                                 void* payload, uintptr_t extra);

// Function-pointer types, for hosts that resolve the exports by name.
typedef uint32_t (*Plugin_Interface_Initialize_Fn)(HostServicesTable*);
typedef uint32_t (*Plugin_Interface_Lifecycle_Fn)(void);
typedef uint32_t (*Plugin_Interface_OnNotify_Fn)(uint32_t, void*, KIVO_DataHandleWrapper*);
typedef ICommonPluginInterface* (*Plugin_Interface_QueryInterface_Fn)(uint32_t);
typedef void (*Plugin_Interface_Release_Fn)(ICommonPluginInterface*);
typedef uint32_t (*Plugin_Interface_GetModuleID_Fn)(void);
typedef ModuleVersion* (*Plugin_Interface_GetModuleVersion_Fn)(ModuleVersion*);
typedef uint32_t (*Plugin_Interface_CallFunc_Fn)(ICommonPluginInterface*, uint32_t, void*,
                                                 uintptr_t);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // BROKER_PLUGIN_EXPORTS_H_
