// The reference host: a complete host services table for tests, tools and the
// demo, with the means to load a module and to watch what it does.
//
// A `ReferenceHost` serves the three table slots (GetInterface,
// ReleaseInterface, SendCommand). Behind a handle sits either an in-process
// interface that a test registered with a `Handler`, or an interface of a
// module that the host loaded from a shared library (`LoadedModule`). Every
// slot call is recorded (`CallRecord`) and every handle is tracked, so that a
// test can assert what the module sent, on which thread, and that each
// GetInterface was matched by exactly one ReleaseInterface (`IsBalanced`,
// `BalanceReport`). The call log is kept in call_log.h, the balance check in
// handle_balance.h; this class routes the slots and holds the handles.
//
// Ownership: the host owns its registered handlers and holds its loaded
// modules. It keeps every handler it was given until it goes, also one that
// was unregistered or replaced, so a handle out on it stays valid; a handle
// keeps a module alive from GetInterface to ReleaseInterface, so a module
// that is unloaded while a handle on it is still out stays valid too. A
// module's library is closed when the last reference to it goes (the host's,
// a handle's, a caller's), after an Uninitialize if it is still initialised.
// The host must outlive every module that uses its table: its destructor
// uninitialises the modules that it loaded; a module opened elsewhere and
// given this table must be uninitialised before the host goes.
//
// Threads: every member function and every table slot may be called from any
// thread at once. The host never holds its own lock while it calls a handler
// or a module, so handlers may call back into the host and into modules.
// Handlers receive the input and output pointers exactly as they were sent.
// Slot calls on different threads share no lock: each thread records its
// calls and keeps its open handles in a part of the host of its own.
#ifndef REFHOST_REFERENCE_HOST_H_
#define REFHOST_REFERENCE_HOST_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/host_services.h"
#include "refhost/call_log.h"
#include "refhost/handle_balance.h"
#include "refhost/loaded_module.h"

namespace refhost {

// Result codes of the host's own slots (facility 0x0FE, the host's).
constexpr uint32_t kHostSuccess = 0x20FE0000u;
// SendCommand or ReleaseInterface with a handle that GetInterface never gave.
constexpr uint32_t kHostUnknownHandle = 0xE0FE0001u;
// SendCommand or ReleaseInterface with a handle that was already released.
constexpr uint32_t kHostReleasedHandle = 0xE0FE0002u;
// SendCommand with handle 0.
constexpr uint32_t kHostNullHandle = 0xE0FE0003u;
// SendCommand to a module interface that the module no longer hands out.
constexpr uint32_t kHostNoTarget = 0xE0FE0004u;
// A handler threw; the exception was caught in the host.
constexpr uint32_t kHostHandlerFailed = 0xE0FE0005u;
// The host itself failed (out of memory); nothing was called.
constexpr uint32_t kHostInternalError = 0xE0FE0006u;

// An in-process interface: receives (command, input, output) of each
// SendCommand on one of its handles and returns the result of the slot.
using Handler = std::function<uint32_t(uint32_t command, void* input, void* output)>;

// Stands between SendCommand and a loaded module's interface, for a host that
// watches the modules' calls: it makes the call itself (module.CallFunc with
// `target`, the interface that QueryInterface handed out) and returns the
// result of the slot.
using ModuleCallHook =
    std::function<uint32_t(LoadedModule& module, ICommonPluginInterface* target,
                           uint32_t interfaceId, uint32_t command, void* input, void* output)>;

class ReferenceHost {
  public:
    ReferenceHost();
    // Uninitialises every module that it loaded and that is still
    // initialised (also one that someone else still holds, as it would go on
    // using this host's table), unloads them, then frees the handlers.
    ~ReferenceHost();
    ReferenceHost(const ReferenceHost&) = delete;
    ReferenceHost& operator=(const ReferenceHost&) = delete;

    // The table to hand to a module; valid as long as the host lives.
    HostServicesTable* Table() { return &table_; }
    // The host behind a table that Table() returned.
    static ReferenceHost* FromTable(HostServicesTable* table);

    // --- In-process interfaces -------------------------------------------
    // Registers (or replaces) the handler of (module, interface). Handlers
    // are found before loaded modules.
    void RegisterInterface(uint32_t moduleId, uint32_t interfaceId, Handler handler);
    // Returns false when nothing was registered there. Handles already out
    // keep reaching the old handler until released.
    bool UnregisterInterface(uint32_t moduleId, uint32_t interfaceId);

    // --- Modules -----------------------------------------------------------
    // Loads a module and makes it reachable as (its module ID, any interface
    // that its QueryInterface hands out). Returns null with `error` set when
    // the library does not load, an export is missing, or a module with the
    // same ID is loaded already.
    std::shared_ptr<LoadedModule> LoadModule(const std::string& path, std::string* error = nullptr);
    // The loaded module with this ID, or null.
    std::shared_ptr<LoadedModule> Module(uint32_t moduleId) const;
    // Drops the host's reference to the module; the library closes once no
    // handle and no caller holds it any more. False when none is loaded.
    bool UnloadModule(uint32_t moduleId);
    void UnloadAllModules();
    // Sends every later SendCommand to a module's interface through `hook`
    // (a hook that throws makes the slot return kHostHandlerFailed). Only
    // before the first slot call: the hook is read without a lock.
    void SetModuleCallHook(ModuleCallHook hook);

    // --- The slots, for callers that prefer member functions ---------------
    uint32_t GetInterface(uint32_t moduleId, uint32_t interfaceId);
    uint32_t ReleaseInterface(uint32_t handle);
    uint32_t SendCommand(uint32_t handle, uint32_t command, void* input, void* output);

    // --- Call log ----------------------------------------------------------
    std::vector<CallRecord> Calls() const;
    std::vector<CallRecord> CallsOf(Slot slot) const;
    // SendCommand records with this command ID.
    std::vector<CallRecord> SendsOf(uint32_t command) const;
    // SendCommand records whose handle leads to (module, interface).
    std::vector<CallRecord> SendsTo(uint32_t moduleId, uint32_t interfaceId) const;
    size_t CallCount() const;
    // Empties the log; handle tracking and the balance stay as they are.
    // The memory of the cleared entries is kept until the host goes.
    void ClearCalls();
    // Waits until `predicate` holds for the log (checked at once and after
    // every recorded call); false when `timeout` passes first. The predicate
    // runs under the host's lock and must not call the host.
    bool WaitForCalls(const std::function<bool(const std::vector<CallRecord>&)>& predicate,
                      std::chrono::milliseconds timeout) const;
    // Waits until the log holds at least `count` SendCommand records with
    // this command ID.
    bool WaitForSends(uint32_t command, size_t count, std::chrono::milliseconds timeout) const;

    // --- Balance -----------------------------------------------------------
    // True when every handle that GetInterface returned was released exactly
    // once, ReleaseInterface(0) was called as often as GetInterface returned
    // 0, and no SendCommand or ReleaseInterface used a handle that was 0,
    // unknown or released (plus `options`).
    bool IsBalanced(const BalanceOptions& options = {}) const;
    // "balanced", or one line for each mismatch.
    std::string BalanceReport(const BalanceOptions& options = {}) const;
    // Handles given out and not released yet.
    size_t OpenHandleCount() const;

  private:
    struct Impl;

    // First member, so that a slot finds its host from the table pointer.
    HostServicesTable table_;
    Impl* impl_;  // owned; fixed for the life of the host (its members carry their locks)
};

}  // namespace refhost

#endif  // REFHOST_REFERENCE_HOST_H_
