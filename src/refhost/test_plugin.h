// Identities and commands of the small module that the reference host's
// tests load (refhost_test_plugin), shared by the module and its tests.
//
// The module is reachable as (kTestPluginModuleId, kTestPluginInterfaceId)
// once initialised. Its interface counts every command and answers:
//   kTestCommandEcho   copies the uint32_t at payload to the uint32_t at extra
//   kTestCommandCount  writes the number of commands so far (this one
//                      included) to the uint32_t at extra
//   kTestCommandRelay  payload is a TestRelay: sends its command through the
//                      host table (GetInterface, SendCommand, ReleaseInterface)
//                      on the calling thread and stores SendCommand's result
// PostInitialize and PreUninitialize send 14099 and 14100 with null input
// and output to (2, 21), as a module tells its peer of its start and stop.
#ifndef REFHOST_TEST_PLUGIN_H_
#define REFHOST_TEST_PLUGIN_H_

#include <stdint.h>

namespace refhost {

constexpr uint32_t kTestPluginModuleId = 99;
constexpr uint32_t kTestPluginInterfaceId = 7;
constexpr uint32_t kTestPluginVersion[4] = {1, 2, 3, 4};

constexpr uint32_t kTestCommandEcho = 1;
constexpr uint32_t kTestCommandCount = 2;
constexpr uint32_t kTestCommandRelay = 3;

struct TestRelay {
    uint32_t moduleId;
    uint32_t interfaceId;
    uint32_t command;
    void* input;
    void* output;
    uint32_t handle;  // written: what GetInterface gave
    uint32_t result;  // written: what SendCommand returned (0 when not sent)
};

}  // namespace refhost

#endif  // REFHOST_TEST_PLUGIN_H_
