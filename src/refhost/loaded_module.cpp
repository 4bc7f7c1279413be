// LoadedModule: one module library opened with dlopen (LoadLibrary on
// Windows), its exports resolved.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>
#include <vector>

#include "refhost/loaded_module.h"

namespace refhost {

namespace {

// A path without a folder part names the file in the current folder; the
// loader would look such a name up on the system's search path instead
// (on Windows the full path is taken for every name).
#ifndef _WIN32
bool HasFolderPart(const std::string& path) {
    return path.find('/') != std::string::npos;
}
#endif

#ifdef _WIN32
// The path (UTF-8) made absolute, with backslashes, in UTF-16; loaded with
// the altered search path, so that the module's own folder is searched for
// the DLLs it imports.
void* OpenLibrary(const std::string& path) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (n <= 0) return nullptr;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], n);
    const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) return nullptr;
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), length, &full[0], nullptr);
    if (written == 0 || written >= length) return nullptr;
    full.resize(written);
    for (wchar_t& c : full) {
        if (c == L'/') c = L'\\';
    }
    return reinterpret_cast<void*>(
        LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}
void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void CloseLibrary(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}
std::string LoadError() {
    return "error " + std::to_string(GetLastError());
}
#else
void* OpenLibrary(const std::string& path) {
    const std::string file = HasFolderPart(path) ? path : "./" + path;
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* FindSymbol(void* library, const char* name) {
    dlerror();
    return dlsym(library, name);
}
void CloseLibrary(void* library) {
    dlclose(library);
}
std::string LoadError() {
    const char* why = dlerror();
    return why != nullptr ? why : "unknown error";
}
#endif

// Leaves *out untouched when the name is not found and only notes the name, so Open can list the
// missing exports in one message.
template <typename Fn>
void Resolve(void* library, const char* name, Fn* out, std::vector<std::string>* missing) {
    void* symbol = FindSymbol(library, name);
    if (symbol == nullptr) {
        missing->push_back(name);
        return;
    }
    *out = reinterpret_cast<Fn>(symbol);
}

}  // namespace

std::shared_ptr<LoadedModule> LoadedModule::Open(const std::string& path, std::string* error) {
    void* library = OpenLibrary(path);
    if (library == nullptr) {
        if (error != nullptr) {
            *error = "cannot load module '" + path + "': " + LoadError();
        }
        return nullptr;
    }

    std::shared_ptr<LoadedModule> module(new LoadedModule());
    module->path_ = path;
    std::vector<std::string> missing;
    Resolve(library, "Plugin_Interface_Initialize", &module->initialize_, &missing);
    Resolve(library, "Plugin_Interface_PostInitialize", &module->postInitialize_, &missing);
    Resolve(library, "Plugin_Interface_PreUninitialize", &module->preUninitialize_, &missing);
    Resolve(library, "Plugin_Interface_Uninitialize", &module->uninitialize_, &missing);
    Resolve(library, "Plugin_Interface_OnNotify", &module->onNotify_, &missing);
    Resolve(library, "Plugin_Interface_QueryInterface", &module->queryInterface_, &missing);
    Resolve(library, "Plugin_Interface_Release", &module->release_, &missing);
    Resolve(library, "Plugin_Interface_GetModuleID", &module->getModuleId_, &missing);
    Resolve(library, "Plugin_Interface_GetModuleVersion", &module->getModuleVersion_, &missing);
    Resolve(library, "Plugin_Interface_CallFunc", &module->callFunc_, &missing);
    if (!missing.empty()) {
        // The module takes over the library only further down, so this path has to close it
        // itself.
        CloseLibrary(library);
        if (error != nullptr) {
            // One missing name gives "lacks the export A", two give "lacks the exports A, B".
            std::string names;
            for (const std::string& name : missing) {
                names += (names.empty() ? "" : ", ") + name;
            }
            *error = "module '" + path + "' lacks the export" + (missing.size() > 1 ? "s " : " ") +
                     names;
        }
        return nullptr;
    }
    // From here the destructor closes the library. The module is asked for its id before
    // Initialize can have run, so it must be able to answer uninitialised.
    module->library_ = library;
    module->moduleId_ = module->getModuleId_();
    return module;
}

LoadedModule::~LoadedModule() {
    if (library_ == nullptr) {
        return;
    }
    // A module left initialised still runs threads out of its code; stop
    // them before the code goes away.
    if (initialized_) {
        Uninitialize();
    }
    CloseLibrary(library_);
}

uint32_t LoadedModule::Initialize(HostServicesTable* table) {
    // Set before the call and whatever it returns, so the destructor also uninitialises a module
    // whose initialisation reported failure.
    initialized_ = true;
    return initialize_(table);
}

// The forwarding methods need no check of their function pointers, since Open hands out a module
// only with each one resolved. The order of the calls is left to the caller.
uint32_t LoadedModule::PostInitialize() {
    return postInitialize_();
}

uint32_t LoadedModule::PreUninitialize() {
    return preUninitialize_();
}

uint32_t LoadedModule::Uninitialize() {
    uint32_t result = uninitialize_();
    // Cleared whatever the result, so the destructor does not uninitialise a second time.
    initialized_ = false;
    return result;
}

uint32_t LoadedModule::OnNotify(uint32_t type, void* unused, KIVO_DataHandleWrapper* reply) {
    return onNotify_(type, unused, reply);
}

ICommonPluginInterface* LoadedModule::QueryInterface(uint32_t interfaceId) {
    return queryInterface_(interfaceId);
}

void LoadedModule::Release(ICommonPluginInterface* target) {
    release_(target);
}

// Asks the module on each call; moduleId_ keeps the answer given at load.
uint32_t LoadedModule::GetModuleID() {
    return getModuleId_();
}

ModuleVersion* LoadedModule::GetModuleVersion(ModuleVersion* out) {
    return getModuleVersion_(out);
}

uint32_t LoadedModule::CallFunc(ICommonPluginInterface* target, uint32_t command, void* payload,
                                uintptr_t extra) {
    // The arguments pass through unchecked, so a null target or payload reaches the module as it
    // is.
    return callFunc_(target, command, payload, extra);
}

}  // namespace refhost
