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
// `BalanceReport`).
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

#include "broker/common_plugin_interface.h"
#include "broker/host_services.h"
#include "broker/plugin_exports.h"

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

enum class Slot { GetInterface, ReleaseInterface, SendCommand };

const char* SlotName(Slot slot);

// One call of a table slot, as the host saw it.
struct CallRecord {
    // Order of entry into the host, from 1, over every call since the host
    // began: by the time of entry, and within a thread in the order of its
    // calls. Given when the log is read, to the calls that have completed: a
    // call still under way on another thread gets its number once it has
    // completed, and the calls entered after it move up by one then. The
    // log itself is in order of completion (a nested call completes before
    // the call around it), across threads by the time of completion.
    uint64_t sequence = 0;
    Slot slot = Slot::GetInterface;
    std::thread::id thread;
    std::chrono::steady_clock::time_point time;  // on entry
    // GetInterface: its arguments. ReleaseInterface and SendCommand: the
    // target that GetInterface resolved for the handle (0, 0 when none).
    uint32_t moduleId = 0;
    uint32_t interfaceId = 0;
    // GetInterface: the handle it returned. The others: their argument.
    uint32_t handle = 0;
    // SendCommand only.
    uint32_t command = 0;
    void* input = nullptr;
    void* output = nullptr;
    // GetInterface: the handle again. The others: the slot's result.
    uint32_t result = 0;
};

// What the balance check demands beyond one release per handle.
struct BalanceOptions {
    // At most one SendCommand on each handle.
    bool atMostOneSendPerHandle = false;
    // ReleaseInterface and SendCommand on the thread that got the handle.
    bool sameThreadPerHandle = false;
};

// A module loaded from a shared library with its ten exports resolved.
// Typed calls of the exports; no lock, the exports carry their own rules (the
// lifecycle exports must not run concurrently). Unloading (destruction)
// runs Plugin_Interface_Uninitialize first when Initialize was called through
// this object and Uninitialize was not, then closes the library.
class LoadedModule {
  public:
    // Loads `path` (RTLD_NOW | RTLD_LOCAL) and resolves every export. On
    // failure returns null and, when `error` is not null, says why (a file
    // that cannot be loaded, or the names of the missing exports).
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

// A handler that keeps every delivery it receives, for tests of the broker.
// Copies share one record; the handler returned by AsHandler holds it too,
// so it may outlive this object. Thread safe.
class RecordingSubscriber {
  public:
    struct Delivery {
        uint32_t command = 0;
        void* input = nullptr;
        // The first `inputBytes` bytes at `input` (empty when input is null).
        std::vector<uint8_t> inputCopy;
        void* output = nullptr;
        std::thread::id thread;
    };
    // Runs after a delivery is recorded, without the recorder's lock: may
    // write the reply through `output` or call back into the host or module.
    using Action = std::function<void(uint32_t command, void* input, void* output)>;

    // Copies the first `inputBytes` of each input; every delivery returns
    // `result`.
    explicit RecordingSubscriber(size_t inputBytes = 0, uint32_t result = kHostSuccess);

    Handler AsHandler() const;
    void SetAction(Action action);

    // Every delivery in order of arrival, those still running included.
    std::vector<Delivery> Deliveries() const;
    std::vector<uint32_t> Commands() const;
    // Deliveries that have returned (their action included).
    size_t Count() const;
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;
    // Forgets every delivery; only while none is running.
    void Clear();

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the handlers; locks itself
};

}  // namespace refhost

#endif  // REFHOST_REFERENCE_HOST_H_
