// ICommonPluginInterface: the base of every command interface a module hands
// out, and ModuleVersion, the record that reports a module's version.
//
// The module owns its interface objects; hosts obtain them through
// Plugin_Interface_QueryInterface and never delete them (the destructor is
// protected: see below). CallFunc may be
// called from many threads at once.
#ifndef BROKER_COMMON_PLUGIN_INTERFACE_H_
#define BROKER_COMMON_PLUGIN_INTERFACE_H_

#include <stdint.h>

typedef struct ModuleVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t revision;
} ModuleVersion;

#if defined(_WIN32) && defined(__i386__) && defined(__GNUC__)
// Member functions of 32-bit Windows modules use thiscall (this in ECX, the
// callee pops its arguments); GCC for this target does so by default, and
// the interface spells it out.
#define PLUGIN_THISCALL __attribute__((thiscall))
#else
#define PLUGIN_THISCALL
#endif

#ifdef __cplusplus
// Virtual slots, in order: destructor, GetModuleID, GetInterfaceID,
// GetModuleVersion, CallFunc. On Windows a module built by the platform's
// own compiler expects a single destructor slot there, taking flags (bit 0:
// free the object's memory) and returning the object; GCC's ABI would give
// a virtual destructor two slots. There, slot 0 is DestroyInterface, and the
// virtual destructor that it calls comes after every slot a foreign caller
// knows of.
//
// The destructor is protected, so `delete` on an interface pointer does not
// compile, with any compiler: after slot 4 the two ABIs place different
// destructor slots (the platform's compiler one deleting destructor taking
// flags, GCC a complete-object and a deleting destructor), so a delete
// compiled by one and run on an object of the other would call the wrong
// slot. Whoever must destroy an interface object of another module calls
// DestroyInterface (Windows), which runs in the object's own code; the
// module that made an object may delete it through its own class.
class ICommonPluginInterface {
  public:
#if defined(_WIN32)
    virtual void* PLUGIN_THISCALL DestroyInterface(unsigned int flags) {
        if ((flags & 1u) != 0) {
            delete this;
        } else {
            this->~ICommonPluginInterface();
        }
        return this;
    }
#else
  protected:
    virtual ~ICommonPluginInterface() = default;

  public:
#endif
    virtual uint32_t PLUGIN_THISCALL GetModuleID() = 0;
    virtual uint32_t PLUGIN_THISCALL GetInterfaceID() = 0;
    // Fills *out when out is not null; returns out unchanged.
    virtual ModuleVersion* PLUGIN_THISCALL GetModuleVersion(ModuleVersion* out) = 0;
    virtual uint32_t PLUGIN_THISCALL CallFunc(uint32_t command, void* payload, uintptr_t extra) = 0;

  protected:
#if defined(_WIN32)
    virtual ~ICommonPluginInterface() = default;
#endif
    ICommonPluginInterface() = default;
    ICommonPluginInterface(const ICommonPluginInterface&) = default;
    ICommonPluginInterface& operator=(const ICommonPluginInterface&) = default;
};
#else
typedef struct ICommonPluginInterface ICommonPluginInterface;
#endif

#endif  // BROKER_COMMON_PLUGIN_INTERFACE_H_
