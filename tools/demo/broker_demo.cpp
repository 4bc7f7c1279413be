// broker_demo: loads a module into the reference host, runs it from
// initialisation to uninitialisation and prints every step, the host calls
// that the module made and whether every handle was released.
//
// Usage: broker_demo [module-path]
// Exits 0 when every step succeeded, 1 otherwise.
#include <inttypes.h>
#include <stdio.h>

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/ids.h"
#include "refhost/reference_host.h"

namespace {

// Threads by the order in which they first called the host; "main" for the
// demo's own thread.
class ThreadNames {
  public:
    std::string Name(const std::thread::id& id) {
        if (id == main_) {
            return "main";
        }
        for (size_t i = 0; i < seen_.size(); ++i) {
            if (seen_[i] == id) {
                return "thread " + std::to_string(i + 1);
            }
        }
        seen_.push_back(id);
        return "thread " + std::to_string(seen_.size());
    }

  private:
    std::thread::id main_ = std::this_thread::get_id();
    std::vector<std::thread::id> seen_;
};

// Runs one export and reports its result; false when it is not `expected`.
// Whatever the module sends meanwhile prints between the two lines.
template <typename Call>
bool Step(const char* name, Call call, uint32_t expected) {
    printf("%s\n", name);
    uint32_t result = call();
    bool ok = result == expected;
    printf("  -> 0x%08" PRIX32 "%s\n", result, ok ? "" : "  (unexpected)");
    return ok;
}

bool ShowInterface(refhost::LoadedModule& module, uint32_t interfaceId, bool required) {
    std::string label = "QueryInterface(" + std::to_string(interfaceId) + ")";
    ICommonPluginInterface* iface = module.QueryInterface(interfaceId);
    if (iface == nullptr) {
        printf("%-32s none%s\n", label.c_str(), required ? "  (missing)" : "");
        return !required;
    }
    ModuleVersion version{};
    iface->GetModuleVersion(&version);
    printf("%-32s interface %" PRIu32 " of module %" PRIu32 ", version %" PRIu32 ".%" PRIu32
           ".%" PRIu32 ".%" PRIu32 "\n",
           label.c_str(), iface->GetInterfaceID(), iface->GetModuleID(), version.major,
           version.minor, version.build, version.revision);
    return true;
}

void PrintCalls(const refhost::ReferenceHost& host) {
    std::vector<refhost::CallRecord> calls = host.Calls();
    ThreadNames threads;
    printf("\nHost calls made by the module: %zu\n", calls.size());
    for (const refhost::CallRecord& call : calls) {
        switch (call.slot) {
            case refhost::Slot::GetInterface:
                printf("  #%-3" PRIu64 " GetInterface(%" PRIu32 ", %" PRIu32 ") -> handle %" PRIu32,
                       call.sequence, call.moduleId, call.interfaceId, call.result);
                break;
            case refhost::Slot::SendCommand:
                printf("  #%-3" PRIu64 " SendCommand(handle %" PRIu32 ", command %" PRIu32
                       ", input %p, output %p) -> 0x%08" PRIX32,
                       call.sequence, call.handle, call.command, call.input, call.output,
                       call.result);
                break;
            case refhost::Slot::ReleaseInterface:
                printf("  #%-3" PRIu64 " ReleaseInterface(handle %" PRIu32 ") -> 0x%08" PRIX32,
                       call.sequence, call.handle, call.result);
                break;
        }
        printf("  [%s]\n", threads.Name(call.thread).c_str());
    }
}

int Run(const std::string& path) {
    refhost::ReferenceHost host;
    host.RegisterInterface(broker::kPeerModuleId, broker::kPeerInterfaceId,
                           [](uint32_t command, void* input, void* output) {
                               printf("  peer (%" PRIu32 ", %" PRIu32 ") received command %" PRIu32
                                      ", input %p, output %p\n",
                                      broker::kPeerModuleId, broker::kPeerInterfaceId, command,
                                      input, output);
                               return refhost::kHostSuccess;
                           });

    printf("Loading %s\n", path.c_str());
    std::string error;
    std::shared_ptr<refhost::LoadedModule> module = host.LoadModule(path, &error);
    if (module == nullptr) {
        fprintf(stderr, "broker_demo: %s\n", error.c_str());
        return 1;
    }
    const bool isBroker = module->moduleId() == broker::kModuleId;

    bool ok = true;
    ok &= Step(
        "Initialize", [&] { return module->Initialize(host.Table()); }, RC_SUCCESS);
    ok &= Step(
        "PostInitialize", [&] { return module->PostInitialize(); }, RC_SUCCESS);
    ok &= ShowInterface(*module, broker::kTaskManagerInterfaceId, isBroker);
    ok &= ShowInterface(*module, broker::kTranslatorInterfaceId, isBroker);
    printf("%-32s %" PRIu32 "\n", "GetModuleID", module->GetModuleID());
    ModuleVersion version{};
    if (module->GetModuleVersion(&version) != &version) {
        printf("GetModuleVersion did not return its argument\n");
        ok = false;
    }
    printf("%-32s %" PRIu32 ".%" PRIu32 ".%" PRIu32 ".%" PRIu32 "\n", "GetModuleVersion",
           version.major, version.minor, version.build, version.revision);
    ok &= Step(
        "PreUninitialize", [&] { return module->PreUninitialize(); }, RC_SUCCESS);
    ok &= Step(
        "Uninitialize", [&] { return module->Uninitialize(); }, RC_SUCCESS);

    PrintCalls(host);
    bool balanced = host.IsBalanced();
    printf("Handle balance: %s\n", host.BalanceReport().c_str());
    ok &= balanced;

    module.reset();
    host.UnloadAllModules();
    printf("Unloaded\n");

    if (!ok) {
        fprintf(stderr, "broker_demo: the module did not behave as expected (see above)\n");
        return 1;
    }
    printf("Done\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        fprintf(stderr, "usage: %s [module-path]\n", argv[0]);
        return 2;
    }
    try {
        return Run(argc == 2 ? argv[1] : BROKER_DEMO_DEFAULT_MODULE);
    } catch (const std::exception& e) {
        fprintf(stderr, "broker_demo: %s\n", e.what());
        return 1;
    }
}
