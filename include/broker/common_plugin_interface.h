// ICommonPluginInterface: the base of every command interface a module hands
// out, and ModuleVersion, the record that reports a module's version.
//
// The module owns its interface objects; hosts obtain them through
// Plugin_Interface_QueryInterface and never delete them. CallFunc may be
// called from many threads at once.
#ifndef BROKER_COMMON_PLUGIN_INTERFACE_H_
#define BROKER_COMMON_PLUGIN_INTERFACE_H_

#include <stdint.h>

struct ModuleVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t revision;
};

#ifdef __cplusplus
class ICommonPluginInterface {
  public:
    virtual ~ICommonPluginInterface() = default;
    virtual uint32_t GetModuleID() = 0;
    virtual uint32_t GetInterfaceID() = 0;
    // Fills *out when out is not null; returns out unchanged.
    virtual ModuleVersion* GetModuleVersion(ModuleVersion* out) = 0;
    virtual uint32_t CallFunc(uint32_t command, void* payload, uintptr_t extra) = 0;

  protected:
    ICommonPluginInterface() = default;
    ICommonPluginInterface(const ICommonPluginInterface&) = default;
    ICommonPluginInterface& operator=(const ICommonPluginInterface&) = default;
};
#else
typedef struct ICommonPluginInterface ICommonPluginInterface;
#endif

#endif  // BROKER_COMMON_PLUGIN_INTERFACE_H_
