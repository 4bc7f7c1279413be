// msvc_host.exe: a host built for the MSVC ABI (clang's MSVC mode, no C
// runtime) that loads broker.dll and msvc_module.dll beside it, hands both
// the same host services table, and drives the broker through its ten
// exports and the virtual slots of interfaces 41 and 42, as a host of the
// framework written with the platform's own compiler would.
//
// It prints one line per check ("ok" or "FAIL") and ends with the count;
// the test passes on what it printed (under Wine, a crashing program's exit
// code varies).
//
// Threads: the checks run on the main thread; the host services table and
// the host's own objects are called on the broker's threads too, and count
// with atomics only.
#include "broker/common_plugin_interface.h"
#include "broker/data_handle_wrapper.h"
#include "broker/host_services.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/records.h"
#include "broker/task_callback.h"
#include "msvc_module_state.h"
#include "msvc_runtime.h"

extern "C" {
// msvc_host_c.c
uint32_t MsvcHost_LiveShares(void);
uint32_t MsvcHost_LiveMessages(void);
int MsvcHost_CLayoutAgrees(void);

typedef struct {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ThreadID;
    DWORD th32OwnerProcessID;
    long tpBasePri;
    long tpDeltaPri;
    DWORD dwFlags;
} MsvcThreadEntry;
__declspec(dllimport) HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD process);
__declspec(dllimport) BOOL WINAPI Thread32First(HANDLE snapshot, MsvcThreadEntry* entry);
__declspec(dllimport) BOOL WINAPI Thread32Next(HANDLE snapshot, MsvcThreadEntry* entry);
__declspec(dllimport) DWORD WINAPI GetCurrentProcessId(void);
__declspec(dllimport) void WINAPI Sleep(DWORD milliseconds);
}

namespace msvc_abi {
namespace {

constexpr DWORD kWaitMs = 20000;  // a generous bound for an event that must come

// ---- the host services table ----------------------------------------------

struct Target {
    uint32_t moduleId;
    uint32_t interfaceId;
    ICommonPluginInterface* object;
};

constexpr int kMaxTargets = 8;
Target g_targets[kMaxTargets];
int g_targetCount = 0;
uint32_t g_mainThread = 0;
volatile long g_getInterface = 0;
volatile long g_releaseInterface = 0;
volatile long g_sendCommand = 0;
volatile long g_callsFromOtherThreads = 0;
volatile long g_throwingService = 0;

// A host service that ends by a C++ exception: SendCommand on (8, 82).
constexpr uint32_t kThrowingServiceInterfaceId = 82;
constexpr uint32_t kThrowingServiceCommand = 5021;

void AddTarget(uint32_t moduleId, uint32_t interfaceId, ICommonPluginInterface* object) {
    g_targets[g_targetCount].moduleId = moduleId;
    g_targets[g_targetCount].interfaceId = interfaceId;
    g_targets[g_targetCount].object = object;
    ++g_targetCount;
}

void CountThread() {
    if (GetCurrentThreadId() != g_mainThread) AtomicAdd(&g_callsFromOtherThreads, 1);
}

uint32_t HostGetInterface(HostServicesTable*, uint32_t moduleId, uint32_t interfaceId) {
    AtomicAdd(&g_getInterface, 1);
    CountThread();
    for (int i = 0; i < g_targetCount; ++i) {
        if (g_targets[i].moduleId == moduleId && g_targets[i].interfaceId == interfaceId &&
            g_targets[i].object != nullptr) {
            return static_cast<uint32_t>(i + 1);
        }
    }
    return 0;
}

uint32_t HostReleaseInterface(HostServicesTable*, uint32_t) {
    AtomicAdd(&g_releaseInterface, 1);
    return 0;
}

uint32_t HostSendCommand(HostServicesTable*, uint32_t handle, uint32_t command, void* input,
                         void* output) {
    AtomicAdd(&g_sendCommand, 1);
    CountThread();
    if (handle == 0 || handle > static_cast<uint32_t>(g_targetCount)) return 0;
    if (g_targets[handle - 1].interfaceId == kThrowingServiceInterfaceId) {
        AtomicAdd(&g_throwingService, 1);
        ThrowForeign(command);
    }
    // An MSVC-ABI virtual call; for the broker's objects, into GCC-built code.
    return g_targets[handle - 1].object->CallFunc(command, input,
                                                  reinterpret_cast<uintptr_t>(output));
}

HostServicesTable g_table = {HostGetInterface, HostReleaseInterface, HostSendCommand};

// ---- the host's own objects ------------------------------------------------

// The peer interface (module 2, interface 21): hears of the broker's start
// and shutdown.
class HostPeer : public ICommonPluginInterface {
  public:
    uint32_t GetModuleID() override { return 2; }
    uint32_t GetInterfaceID() override { return 21; }
    ModuleVersion* GetModuleVersion(ModuleVersion* out) override { return out; }
    uint32_t CallFunc(uint32_t command, void* payload, uintptr_t) override {
        const KIVO_DataHandleWrapper* message = static_cast<const KIVO_DataHandleWrapper*>(payload);
        if (command == CMD_PEER_SUBSCRIBE && message != nullptr) {
            ++subscribes;
            KIVO_Msg_GetUInt32At(message->handle, TAG_MODULE_ID, 0, &announcedModule);
            KIVO_Msg_GetUInt32At(message->handle, TAG_INTERFACE_ID, 0, &announcedInterface);
        } else if (command == CMD_PEER_UNSUBSCRIBE) {
            ++unsubscribes;
            ThrowForeign(command);  // a peer that fails its shutdown call
        }
        return RC_SUCCESS;
    }
    int subscribes = 0;
    int unsubscribes = 0;
    uint32_t announcedModule = 0;
    uint32_t announcedInterface = 0;
};

// The host's subscriber (module 8, interface 81): after the module in order,
// it writes "host" at byte 8 of the reply area; it also receives the
// module's own call from a delivery thread.
class HostSubscriber : public ICommonPluginInterface {
  public:
    uint32_t GetModuleID() override { return kHostModuleId; }
    uint32_t GetInterfaceID() override { return kHostInterfaceId; }
    ModuleVersion* GetModuleVersion(ModuleVersion* out) override { return out; }
    uint32_t CallFunc(uint32_t command, void*, uintptr_t extra) override {
        if (command == kSyncCommand) {
            if (extra != 0) memcpy(reinterpret_cast<char*>(extra) + 8, "host", 4);
            AtomicAdd(&syncCalls, 1);
        } else if (command == kCallbackCommand) {
            callbackThread = GetCurrentThreadId();
            AtomicAdd(&callbacks, 1);
        }
        return RC_SUCCESS;
    }
    volatile long syncCalls = 0;
    volatile long callbacks = 0;
    uint32_t callbackThread = 0;
};

// ---- helpers ---------------------------------------------------------------

struct BrokerExports {
    Plugin_Interface_Initialize_Fn initialize;
    Plugin_Interface_Lifecycle_Fn postInitialize;
    Plugin_Interface_Lifecycle_Fn preUninitialize;
    Plugin_Interface_Lifecycle_Fn uninitialize;
    Plugin_Interface_OnNotify_Fn onNotify;
    Plugin_Interface_QueryInterface_Fn queryInterface;
    Plugin_Interface_Release_Fn release;
    Plugin_Interface_GetModuleID_Fn getModuleId;
    Plugin_Interface_GetModuleVersion_Fn getModuleVersion;
    Plugin_Interface_CallFunc_Fn callFunc;
};

template <typename F>
bool Resolve(HANDLE module, const char* name, F* out) {
    *out = reinterpret_cast<F>(GetProcAddress(module, name));
    return *out != nullptr;
}

bool ResolveBroker(HANDLE module, BrokerExports* e) {
    bool all = true;
    all &= Resolve(module, "Plugin_Interface_Initialize", &e->initialize);
    all &= Resolve(module, "Plugin_Interface_PostInitialize", &e->postInitialize);
    all &= Resolve(module, "Plugin_Interface_PreUninitialize", &e->preUninitialize);
    all &= Resolve(module, "Plugin_Interface_Uninitialize", &e->uninitialize);
    all &= Resolve(module, "Plugin_Interface_OnNotify", &e->onNotify);
    all &= Resolve(module, "Plugin_Interface_QueryInterface", &e->queryInterface);
    all &= Resolve(module, "Plugin_Interface_Release", &e->release);
    all &= Resolve(module, "Plugin_Interface_GetModuleID", &e->getModuleId);
    all &= Resolve(module, "Plugin_Interface_GetModuleVersion", &e->getModuleVersion);
    all &= Resolve(module, "Plugin_Interface_CallFunc", &e->callFunc);
    return all;
}

// Subscribes (or unsubscribes) the host's object, order 20, to `command`.
uint32_t HostSubscription(ICommonPluginInterface* manager, uint32_t which, uint32_t command,
                          uint32_t interfaceId = kHostInterfaceId) {
    KIVO_DataHandleWrapper message(0u);
    KIVO_Msg_PutUInt32(message.handle, TAG_ORDER, 20);
    KIVO_Msg_PutUInt32(message.handle, TAG_MODULE_ID, kHostModuleId);
    KIVO_Msg_PutUInt32(message.handle, TAG_INTERFACE_ID, interfaceId);
    KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, command);
    return manager->CallFunc(which, &message, 0);
}

KIVO_CommandRecord* NewRecord(uint32_t command, uint32_t mode) {
    KIVO_CommandRecord* record = new KIVO_CommandRecord();
    memset(record, 0, sizeof(*record));
    record->commandId = command;
    record->deliveryMode = mode;
    return record;
}

bool SameBytes(const void* a, const char* b, size_t size) {
    const char* left = static_cast<const char*>(a);
    for (size_t i = 0; i < size; ++i) {
        if (left[i] != b[i]) return false;
    }
    return true;
}

uint32_t ThreadsOfProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(4 /* TH32CS_SNAPTHREAD */, 0);
    if (snapshot == reinterpret_cast<HANDLE>(-1)) return 0;
    const DWORD self = GetCurrentProcessId();
    uint32_t count = 0;
    MsvcThreadEntry entry;
    memset(&entry, 0, sizeof(entry));
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// The system drops a joined thread from its list a moment after the join.
bool ThreadsBackTo(uint32_t baseline) {
    for (int i = 0; i < 400; ++i) {
        if (ThreadsOfProcess() <= baseline) return true;
        Sleep(50);
    }
    return false;
}

// ---- slot 0 from both sides ------------------------------------------------

typedef ICommonPluginInterface* (*GccNewObject_Fn)(void);
typedef ICommonPluginInterface* (*GccNewObjectIn_Fn)(void*, uint32_t);
typedef int (*GccCount_Fn)(void);
typedef void* (*GccDestroy_Fn)(void*, unsigned int, int*);
typedef int (*GccCallSlots_Fn)(void*, uint32_t, uint32_t, uint32_t, uint32_t);

// Slot 0 (DestroyInterface) of a GCC-built object called from here, and of
// this side's object called from GCC-built code: destroyed once, freed once
// with flags 1 and not at all with flags 0, the object returned, the stack
// pointer where it was.
void DestroyFromBothSides(MsvcModule_NewObject_Fn newModuleObject, ModuleState* state) {
    HANDLE gcc = LoadLibraryA("msvc_abi_gcc_peer.dll");
    if (!Check(gcc != nullptr, "msvc_abi_gcc_peer.dll loads")) return;
    GccNewObject_Fn newObject = nullptr;
    GccNewObjectIn_Fn newObjectIn = nullptr;
    GccCount_Fn destroyed = nullptr;
    GccCount_Fn freed = nullptr;
    GccDestroy_Fn destroy = nullptr;
    GccCallSlots_Fn callSlots = nullptr;
    bool all = Resolve(gcc, "GccPeer_NewObject", &newObject);
    all &= Resolve(gcc, "GccPeer_NewObjectIn", &newObjectIn);
    all &= Resolve(gcc, "GccPeer_Destroyed", &destroyed);
    all &= Resolve(gcc, "GccPeer_Freed", &freed);
    all &= Resolve(gcc, "GccPeer_Destroy", &destroy);
    all &= Resolve(gcc, "GccPeer_CallSlots", &callSlots);
    if (!Check(all, "the GCC peer's functions resolve")) return;

    ICommonPluginInterface* object = newObject();
    Check(object->GetModuleID() == 9 && object->CallFunc(41, nullptr, 0) == 42,
          "a GCC-built object's slots 1 and 4 from MSVC-ABI code");
    uintptr_t before = StackPointer();
    void* result = object->DestroyInterface(1);
    uintptr_t after = StackPointer();
    Check(result == object && destroyed() == 1 && freed() == 1 && before == after,
          "MSVC side, slot 0 flags 1 on a GCC object: destroyed and freed once, stack balanced");

    alignas(8) char memory[64];
    object = newObjectIn(memory, sizeof(memory));
    before = StackPointer();
    result = object != nullptr ? object->DestroyInterface(0) : nullptr;
    after = StackPointer();
    Check(result == memory && destroyed() == 2 && freed() == 1 && before == after,
          "MSVC side, slot 0 flags 0 on a GCC object: destroyed in place, not freed");

    void* mine = newModuleObject();
    Check(callSlots(mine, kModuleId, kInterfaceId, kSyncCommand, 0x7001) == 1,
          "GCC side, slots 1 to 4 of an MSVC-ABI object");
    int balanced = 0;
    result = destroy(mine, 1, &balanced);
    Check(
        result == mine && state->destroyedObjects == 1 && state->freedObjects == 1 && balanced == 1,
        "GCC side, slot 0 flags 1 on an MSVC-ABI object: destroyed and freed once, stack balanced");
    Check(FreeLibrary(gcc) != 0, "FreeLibrary(msvc_abi_gcc_peer.dll)");
}

struct Enumeration {
    uint32_t seen;
    uint32_t matching;
    uintptr_t runArgument;
};

uint8_t CountEntry(KIVO_TaskEntry* entry, uintptr_t context) {
    Enumeration* e = reinterpret_cast<Enumeration*>(context);
    ++e->seen;
    if (entry->task.commandId == 5099) {
        ++e->matching;
        e->runArgument = entry->runArgument;
    }
    return 1;
}

uint8_t ThrowingEntry(KIVO_TaskEntry*, uintptr_t context) {
    ++*reinterpret_cast<uint32_t*>(context);
    ThrowForeign(0);
    return 1;
}

// A foreign C++ exception (SEH code 0xE06D7363) from a subscriber, a task
// run on a worker, a host service and an enumeration callback: each ends as
// the documented failure, and the broker goes on working.
void ForeignExceptions(const BrokerExports& broker, ICommonPluginInterface* manager,
                       ICommonPluginInterface* moduleObject, ModuleState* state,
                       volatile long* runs) {
    char reply[72];
    KIVO_CommandRecord* record = NewRecord(kThrowingSyncCommand, 1);
    Check(broker.callFunc(manager, CMD_DELIVER_COMMAND, record,
                          reinterpret_cast<uintptr_t>(reply)) == RC_SUCCESS &&
              state->throwingCalls == 1,
          "a synchronous delivery whose subscriber throws returns, RC_SUCCESS");
    Check(broker.callFunc(moduleObject, kThrowingSyncCommand, nullptr, 0) == RC_CALL_FAILED &&
              state->throwingCalls == 2,
          "Plugin_Interface_CallFunc on a foreign object that throws: RC_CALL_FAILED");
    record->commandId = kSyncCommand;
    const long syncBefore = state->syncCalls;
    memset(reply, 0, sizeof(reply));
    Check(broker.callFunc(manager, CMD_DELIVER_COMMAND, record,
                          reinterpret_cast<uintptr_t>(reply)) == RC_SUCCESS &&
              SameBytes(reply, "msvc", 4) && state->syncCalls == syncBefore + 1,
          "the next synchronous delivery works");

    KIVO_Task* task = new KIVO_Task();
    task->commandId = kThrowingTaskCommand;
    manager->CallFunc(CMD_SCHEDULE_TASK, task, 0);
    Check(static_cast<Event*>(state->taskDone)->Wait(kWaitMs) && state->throwingCalls == 3,
          "a task whose subscriber throws ran on a worker");
    task->commandId = kTaskCommand;
    const long runsBefore = AtomicLoad(runs);
    manager->CallFunc(CMD_SCHEDULE_TASK, task, reinterpret_cast<uintptr_t>(runs));
    Check(static_cast<Event*>(state->taskDone)->Wait(kWaitMs) && AtomicLoad(runs) == runsBefore + 1,
          "the next task runs");

    Check(HostSubscription(manager, CMD_SUBSCRIBE, kThrowingServiceCommand,
                           kThrowingServiceInterfaceId) == RC_SUCCESS,
          "a subscriber whose host service throws is subscribed");
    record->commandId = kThrowingServiceCommand;
    Check(manager->CallFunc(CMD_DELIVER_COMMAND, record, 0) == RC_SUCCESS &&
              manager->CallFunc(CMD_DELIVER_COMMAND, record, 0) == RC_SUCCESS &&
              AtomicLoad(&g_throwingService) == 2,
          "a host service that throws: each delivery returns, RC_SUCCESS");
    HostSubscription(manager, CMD_UNSUBSCRIBE, kThrowingServiceCommand,
                     kThrowingServiceInterfaceId);
    delete record;

    uint32_t calls = 0;
    KIVO_TaskCallback callback = ThrowingEntry;
    Check(manager->CallFunc(CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(callback),
                            reinterpret_cast<uintptr_t>(&calls)) == RC_SUCCESS &&
              calls == 1,
          "an enumeration callback that throws ends the enumeration, RC_SUCCESS");
    // A registration takes the task lock for writing: the enumeration let go of it.
    manager->CallFunc(CMD_SCHEDULE_TASK, task, reinterpret_cast<uintptr_t>(runs));
    Check(static_cast<Event*>(state->taskDone)->Wait(kWaitMs) && AtomicLoad(runs) == runsBefore + 2,
          "a task scheduled after it runs");
    delete task;
}

// ---- the run ---------------------------------------------------------------

int Run() {
    g_mainThread = GetCurrentThreadId();
    const uint32_t baselineThreads = ThreadsOfProcess();
    Check(baselineThreads > 0, "the process's threads can be listed");
    Check(MsvcHost_CLayoutAgrees() == 1, "the C headers, compiled as C, agree on sizes");

    HANDLE brokerDll = LoadLibraryA("broker.dll");
    if (!Check(brokerDll != nullptr, "broker.dll loads")) return 1;
    BrokerExports broker;
    if (!Check(ResolveBroker(brokerDll, &broker), "the ten exports resolve by name")) return 1;

    Check(broker.getModuleId() == 4, "Plugin_Interface_GetModuleID is 4");
    ModuleVersion version = {0, 0, 0, 0};
    Check(broker.getModuleVersion(&version) == &version && version.major == 3 &&
              version.minor == 9 && version.build == 1152 && version.revision == 0,
          "Plugin_Interface_GetModuleVersion is 3.9.1152.0");
    Check(broker.queryInterface(41) == nullptr, "no interface before Initialize");
    Check(broker.initialize(&g_table) == RC_SUCCESS, "Plugin_Interface_Initialize");

    HANDLE moduleDll = LoadLibraryA("msvc_module.dll");
    if (!Check(moduleDll != nullptr, "msvc_module.dll loads")) return 1;
    Plugin_Interface_Initialize_Fn moduleInitialize = nullptr;
    Plugin_Interface_Lifecycle_Fn modulePost = nullptr;
    Plugin_Interface_Lifecycle_Fn modulePre = nullptr;
    Plugin_Interface_Lifecycle_Fn moduleUninitialize = nullptr;
    Plugin_Interface_QueryInterface_Fn moduleQuery = nullptr;
    MsvcModule_State_Fn moduleState = nullptr;
    MsvcModule_NewObject_Fn newModuleObject = nullptr;
    bool resolved = Resolve(moduleDll, "Plugin_Interface_Initialize", &moduleInitialize);
    resolved &= Resolve(moduleDll, "Plugin_Interface_PostInitialize", &modulePost);
    resolved &= Resolve(moduleDll, "Plugin_Interface_PreUninitialize", &modulePre);
    resolved &= Resolve(moduleDll, "Plugin_Interface_Uninitialize", &moduleUninitialize);
    resolved &= Resolve(moduleDll, "Plugin_Interface_QueryInterface", &moduleQuery);
    resolved &= Resolve(moduleDll, "MsvcModule_State", &moduleState);
    resolved &= Resolve(moduleDll, "MsvcModule_NewObject", &newModuleObject);
    if (!Check(resolved, "the module's exports resolve")) return 1;
    Check(moduleInitialize(&g_table) == RC_SUCCESS, "the module's Initialize, same table");
    ModuleState* state = moduleState();

    ICommonPluginInterface* manager = broker.queryInterface(41);
    ICommonPluginInterface* translator = broker.queryInterface(42);
    ICommonPluginInterface* moduleObject = moduleQuery(kInterfaceId);
    HostPeer* peer = new HostPeer();
    HostSubscriber* subscriber = new HostSubscriber();
    Check(manager != nullptr && translator != nullptr && moduleObject != nullptr,
          "interfaces 41, 42 and the module's 71");
    AddTarget(4, 41, manager);
    AddTarget(4, 42, translator);
    AddTarget(2, 21, peer);
    AddTarget(kModuleId, kInterfaceId, moduleObject);
    AddTarget(kHostModuleId, kHostInterfaceId, subscriber);
    AddTarget(kHostModuleId, kThrowingServiceInterfaceId, subscriber);

    // Slots 1 to 3 of both interfaces, called as MSVC-ABI virtual calls.
    Check(manager->GetModuleID() == 4 && manager->GetInterfaceID() == 41,
          "interface 41: GetModuleID, GetInterfaceID");
    Check(translator->GetModuleID() == 4 && translator->GetInterfaceID() == 42,
          "interface 42: GetModuleID, GetInterfaceID");
    version = ModuleVersion{0, 0, 0, 0};
    Check(translator->GetModuleVersion(&version) == &version && version.build == 1152 &&
              manager->GetModuleVersion(nullptr) == nullptr,
          "GetModuleVersion through both interfaces");

    Check(broker.postInitialize() == RC_SUCCESS, "Plugin_Interface_PostInitialize");
    Check(peer->subscribes == 1 && peer->announcedModule == 4 && peer->announcedInterface == 42,
          "the peer hears of interface 42 of module 4");
    Check(modulePost() == RC_SUCCESS, "the module subscribes itself in PostInitialize");
    Check(HostSubscription(manager, CMD_SUBSCRIBE, kSyncCommand) == RC_SUCCESS &&
              HostSubscription(manager, CMD_SUBSCRIBE, kCallbackCommand) == RC_SUCCESS,
          "the host subscribes its own object through slot 4 of interface 41");

    // A synchronous delivery through the export: the module (order 10) then
    // the host's object (order 20), on this thread, with the reply back.
    {
        KIVO_CommandRecord* record = NewRecord(kSyncCommand, 1);
        KIVO_DataHandleWrapper message(0u);
        KIVO_Msg_PutUInt32(message.handle, 7, 70);
        record->dataHandle = message.handle;
        char reply[72];
        memset(reply, 0, sizeof(reply));
        Check(broker.callFunc(manager, CMD_DELIVER_COMMAND, record,
                              reinterpret_cast<uintptr_t>(reply)) == RC_SUCCESS,
              "synchronous delivery through Plugin_Interface_CallFunc");
        Check(SameBytes(reply, "msvc", 4) && SameBytes(reply + 8, "host", 4),
              "both subscribers wrote the reply, in order");
        Check(state->syncCalls == 1 && subscriber->syncCalls == 1, "each called once");
        // The same through interface 42, as a plain virtual call.
        memset(reply, 0, sizeof(reply));
        Check(translator->CallFunc(kSyncCommand, record, reinterpret_cast<uintptr_t>(reply)) ==
                      RC_SUCCESS &&
                  SameBytes(reply, "msvc", 4) && state->syncCalls == 2,
              "interface 42 delivers an unknown command ID synchronously");
        delete record;
    }

    // An asynchronous delivery: the module runs on a thread of the broker
    // and calls the broker back from there.
    {
        KIVO_CommandRecord* record = NewRecord(kAsyncCommand, 0);
        Check(manager->CallFunc(CMD_DELIVER_COMMAND, record, 0) == RC_SUCCESS,
              "asynchronous delivery accepted");
        delete record;
        Check(static_cast<Event*>(state->asyncDone)->Wait(kWaitMs), "asynchronous delivery ran");
        Check(state->asyncThread != 0 && state->asyncThread != g_mainThread,
              "on a thread of the broker's");
        Check(state->callbackResult == RC_SUCCESS && subscriber->callbacks == 1 &&
                  subscriber->callbackThread == state->asyncThread,
              "the module's call into the broker from that thread was delivered");
    }

    // Tasks: one due at once, one 50 ms away, one of the legacy command.
    volatile long runs = 0;
    {
        KIVO_Task* task = new KIVO_Task();
        task->commandId = kTaskCommand;
        task->dueTime = 0;
        Check(manager->CallFunc(CMD_SCHEDULE_TASK, task, reinterpret_cast<uintptr_t>(&runs)) ==
                  RC_SUCCESS,
              "a task due at once is scheduled");
        Check(static_cast<Event*>(state->taskDone)->Wait(kWaitMs) && AtomicLoad(&runs) == 1,
              "it ran, with its run argument");
        Check(state->taskThread != 0 && state->taskThread != g_mainThread, "on a worker");
        task->dueTime = -500000;  // 50 ms from now
        Check(manager->CallFunc(CMD_SCHEDULE_TASK, task, reinterpret_cast<uintptr_t>(&runs)) ==
                  RC_SUCCESS,
              "a timed task is scheduled");
        Check(static_cast<Event*>(state->taskDone)->Wait(kWaitMs) && AtomicLoad(&runs) == 2,
              "the timed task ran");
        delete task;

        KIVO_CommandRecord* record = NewRecord(kTaskCommand, 1);
        Check(translator->CallFunc(CMD_LEGACY_SCHEDULE_1, record, 0) == RC_SUCCESS,
              "interface 42 schedules a legacy task");
        delete record;
        Check(static_cast<Event*>(state->taskDone)->Wait(kWaitMs) && state->taskCalls == 3,
              "the legacy task ran");
    }

    // Enumeration with a callback of this program.
    {
        KIVO_Task* task = new KIVO_Task();
        task->commandId = 5099;
        task->dueTime = -36000000000ll;  // an hour away: dropped at shutdown
        manager->CallFunc(CMD_SCHEDULE_TASK, task, 0x5099);
        delete task;
        Enumeration seen = {0, 0, 0};
        KIVO_TaskCallback callback = CountEntry;
        Check(manager->CallFunc(CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(callback),
                                reinterpret_cast<uintptr_t>(&seen)) == RC_SUCCESS &&
                  seen.seen == 1 && seen.matching == 1 && seen.runArgument == 0x5099,
              "the enumeration callback sees the stored task");
    }

    // Slot 4 of the module's object, called by the GCC-built export.
    Check(
        broker.callFunc(moduleObject, kSyncCommand, nullptr, 0) == 0x7001 && state->syncCalls == 3,
        "Plugin_Interface_CallFunc calls an MSVC-ABI object's CallFunc");

    DestroyFromBothSides(newModuleObject, state);
    ForeignExceptions(broker, manager, moduleObject, state, &runs);

    Check(AtomicLoad(&g_callsFromOtherThreads) > 0,
          "the broker called the host services table from its own threads");

    // Teardown.
    Check(modulePre() == RC_SUCCESS, "the module unsubscribes in PreUninitialize");
    Check(HostSubscription(manager, CMD_UNSUBSCRIBE, kSyncCommand) == RC_SUCCESS &&
              HostSubscription(manager, CMD_UNSUBSCRIBE, kCallbackCommand) == RC_SUCCESS,
          "the host unsubscribes its object");
    Check(broker.preUninitialize() == RC_SUCCESS && peer->unsubscribes == 1,
          "Plugin_Interface_PreUninitialize tells the peer, which throws");
    Check(broker.uninitialize() == RC_SUCCESS, "Plugin_Interface_Uninitialize");
    Check(broker.queryInterface(41) == nullptr, "no interface after Uninitialize");
    g_targetCount = 0;
    Check(moduleUninitialize() == RC_SUCCESS, "the module's Uninitialize");
    Check(FreeLibrary(moduleDll) != 0, "FreeLibrary(msvc_module.dll)");
    Check(FreeLibrary(brokerDll) != 0, "FreeLibrary(broker.dll)");
    delete peer;
    delete subscriber;

    Check(AtomicLoad(&g_getInterface) == AtomicLoad(&g_releaseInterface),
          "every GetInterface was released");
    Check(MsvcHost_LiveShares() == 0 && MsvcHost_LiveMessages() == 0, "every share released");
    Check(ThreadsBackTo(baselineThreads), "no thread of the broker is left");
    return 0;
}

}  // namespace
}  // namespace msvc_abi

extern "C" int __cdecl HostMain(void) {
    msvc_abi::Run();
    const uint32_t failed = msvc_abi::ChecksFailed();
    msvc_abi::Print(failed == 0 ? "msvc_host: all " : "msvc_host: FAILED ");
    msvc_abi::PrintNumber(failed == 0 ? msvc_abi::ChecksMade() : failed);
    msvc_abi::Print(failed == 0 ? " checks passed\n" : " checks\n");
    ExitProcess(failed == 0 ? 0 : 1);
    return 0;
}
