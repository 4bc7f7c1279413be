// A complete small host of the broker module, built against the installed
// package: it loads the module, resolves the ten exports, hands the module a
// host services table with one in-process subscriber, runs the lifecycle and
// a synchronous delivery, and unloads the module. On Windows it loads
// broker.dll with LoadLibraryExW, so that the module's own folder is searched
// for its imports; elsewhere with dlopen.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // no COM headers: their `interface` macro
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <stdio.h>
#include <string.h>

// clang-format off
#include <broker/data_handle_wrapper.h>
#include <broker/host_services.h>
#include <broker/ids.h>
#include <broker/plugin_exports.h>
#include <broker/records.h>
#include <kivo_msg/kivo_msg_inspect.h>
// clang-format on

#include <atomic>
#include <mutex>
#include <string>

namespace {

// --- The host services table ------------------------------------------------
// The module calls these three slots from its own threads too (deliveries,
// task runs), so they lock what they share. Handle 1 is our subscriber
// (module 20, interface 1); every other interface is unknown (handle 0).
struct MyHost {
    HostServicesTable table;  // first member: the slots get &table back
    std::mutex lock;
    int openHandles = 0;   // guarded by lock
    std::string lastText;  // guarded by lock
};

uint32_t GetInterface(HostServicesTable* table, uint32_t module, uint32_t interface) {
    MyHost* host = reinterpret_cast<MyHost*>(table);
    if (module != 20 || interface != 1) return 0;  // unknown: the module skips it
    std::lock_guard<std::mutex> guard(host->lock);
    ++host->openHandles;
    return 1;
}

uint32_t ReleaseInterface(HostServicesTable* table, uint32_t handle) {
    MyHost* host = reinterpret_cast<MyHost*>(table);
    if (handle != 0) {
        std::lock_guard<std::mutex> guard(host->lock);
        --host->openHandles;
    }
    return 0;
}

uint32_t SendCommand(HostServicesTable* table, uint32_t handle, uint32_t command, void* input,
                     void* output) {
    MyHost* host = reinterpret_cast<MyHost*>(table);
    if (handle == 1 && command == 5000 && input != nullptr) {
        // A delivery of CMD_DELIVER_COMMAND: the input is the module's copy
        // of the command record, the output its 72-byte reply area.
        const KIVO_CommandRecord* record = static_cast<const KIVO_CommandRecord*>(input);
        std::lock_guard<std::mutex> guard(host->lock);
        host->lastText.assign(record->text, strnlen(record->text, sizeof(record->text)));
        snprintf(static_cast<char*>(output), 72, "seen by 20/1");
    }
    return 0;
}

// --- Loading the module and resolving the exports ---------------------------
struct Exports {
    Plugin_Interface_Initialize_Fn Initialize;
    Plugin_Interface_Lifecycle_Fn PostInitialize, PreUninitialize, Uninitialize;
    Plugin_Interface_OnNotify_Fn OnNotify;
    Plugin_Interface_QueryInterface_Fn QueryInterface;
    Plugin_Interface_Release_Fn Release;
    Plugin_Interface_GetModuleID_Fn GetModuleID;
    Plugin_Interface_GetModuleVersion_Fn GetModuleVersion;
    Plugin_Interface_CallFunc_Fn CallFunc;
};

#ifdef _WIN32
// An absolute path, with backslashes (the altered search path takes no
// forward slashes), as UTF-16.
void* OpenModule(const char* path) {
    wchar_t wide[MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, MAX_PATH) == 0) return nullptr;
    for (wchar_t* c = wide; *c != 0; ++c) {
        if (*c == L'/') *c = L'\\';
    }
    return reinterpret_cast<void*>(LoadLibraryExW(wide, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}
void* FindExport(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void CloseModule(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}
void PrintLoadError(const char* path) {
    fprintf(stderr, "%s: LoadLibraryExW failed (error %lu)\n", path, GetLastError());
}
#else
void* OpenModule(const char* path) {
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
void* FindExport(void* library, const char* name) {
    return dlsym(library, name);
}
void CloseModule(void* library) {
    dlclose(library);
}
void PrintLoadError(const char*) {
    fprintf(stderr, "%s\n", dlerror());
}
#endif

template <typename Fn>
bool Resolve(void* library, const char* name, Fn* out) {
    *out = reinterpret_cast<Fn>(FindExport(library, name));
    if (*out == nullptr) fprintf(stderr, "missing export %s\n", name);
    return *out != nullptr;
}

bool ResolveAll(void* library, Exports* e) {
    // Every export is looked up, so that each one missing is reported.
    bool ok = true;
    ok &= Resolve(library, "Plugin_Interface_Initialize", &e->Initialize);
    ok &= Resolve(library, "Plugin_Interface_PostInitialize", &e->PostInitialize);
    ok &= Resolve(library, "Plugin_Interface_PreUninitialize", &e->PreUninitialize);
    ok &= Resolve(library, "Plugin_Interface_Uninitialize", &e->Uninitialize);
    ok &= Resolve(library, "Plugin_Interface_OnNotify", &e->OnNotify);
    ok &= Resolve(library, "Plugin_Interface_QueryInterface", &e->QueryInterface);
    ok &= Resolve(library, "Plugin_Interface_Release", &e->Release);
    ok &= Resolve(library, "Plugin_Interface_GetModuleID", &e->GetModuleID);
    ok &= Resolve(library, "Plugin_Interface_GetModuleVersion", &e->GetModuleVersion);
    ok &= Resolve(library, "Plugin_Interface_CallFunc", &e->CallFunc);
    return ok;
}

bool Check(bool ok, const char* what) {
    if (!ok) fprintf(stderr, "outside host: %s\n", what);
    return ok;
}

}  // namespace

int main() {
    void* library = OpenModule(BROKER_MODULE);
    if (library == nullptr) {
        PrintLoadError(BROKER_MODULE);
        return 1;
    }
    Exports broker;
    if (!ResolveAll(library, &broker)) return 1;

    static MyHost host;  // outlives the module's use of its table
    host.table.GetInterface = &GetInterface;
    host.table.ReleaseInterface = &ReleaseInterface;
    host.table.SendCommand = &SendCommand;

    // Lifecycle, one export at a time on this thread; nothing else calls the
    // module's interfaces while one of the four runs.
    bool ok = Check(broker.Initialize(&host.table) == RC_SUCCESS, "Initialize");
    ok &= Check(broker.PostInitialize() == RC_SUCCESS, "PostInitialize");
    ICommonPluginInterface* tasks = broker.QueryInterface(41);
    ok &= Check(tasks != nullptr, "no interface 41");

    // Subscribe (20, 1) to command 5000 under order key 5.
    KIVO_DataHandleWrapper subscription(0u);
    KIVO_Msg_PutUInt32(subscription.handle, TAG_ORDER, 5);
    KIVO_Msg_PutUInt32(subscription.handle, TAG_MODULE_ID, 20);
    KIVO_Msg_PutUInt32(subscription.handle, TAG_INTERFACE_ID, 1);
    KIVO_Msg_PutUInt32(subscription.handle, TAG_ID_LIST, 5000);
    broker.CallFunc(tasks, CMD_SUBSCRIBE, &subscription, 0);

    // Deliver one record synchronously: the subscriber runs on this thread
    // and the reply area comes back filled.
    KIVO_CommandRecord record;
    memset(&record, 0, sizeof(record));
    record.commandId = 5000;
    record.deliveryMode = 1;
    snprintf(record.text, sizeof(record.text), "hello from outside");
    char reply[72] = {};
    broker.CallFunc(tasks, CMD_DELIVER_COMMAND, &record, reinterpret_cast<uintptr_t>(reply));
    ok &= Check(strcmp(reply, "seen by 20/1") == 0, "the reply area was not written");
    ok &= Check(host.lastText == "hello from outside", "the subscriber did not see the text");

    broker.CallFunc(tasks, CMD_UNSUBSCRIBE, &subscription, 0);
    ok &= Check(broker.PreUninitialize() == RC_SUCCESS, "PreUninitialize");
    ok &= Check(broker.Uninitialize() == RC_SUCCESS, "Uninitialize");
    CloseModule(library);

    ok &= Check(host.openHandles == 0, "a handle is still held");
    KIVO_Msg_DestroyDataHandle(&subscription.handle);  // our own share, before the count
    ok &= Check(KIVO_MsgInspect_LiveMessages() == 0, "a message is still alive");
    if (!ok) return 1;
    printf("outside host: ok\n");
    return 0;
}
