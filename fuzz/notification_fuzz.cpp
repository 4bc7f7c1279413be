// Fuzz target: host notifications with replies built from the input. The
// notification type and the reply message (type, puts and nested children,
// or no reply at all) come from the bytes. The module must answer by its
// result codes (RC_SUCCESS with one nested child for 4108 and 4109 with a
// reply, RC_NULL_REPLY without one, RC_UNKNOWN_NOTIFICATION otherwise),
// never crash, and release everything once the reply is destroyed.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    fuzz_support::Reader in(data, size);
    refhost::ReferenceHost host;
    const bool initialised = (in.byte() & 1) != 0;
    if (initialised && Plugin_Interface_Initialize(host.Table()) != RC_SUCCESS) {
        fuzz_support::Fail("Initialize");
    }
    while (in.more()) {
        const uint8_t op = in.byte();
        const uint32_t types[] = {
            NOTIFY_MODULE_INFO_LIST, NOTIFY_MODULE_VERSION, 4104, 4107, 4110, 4116, 0, in.u32()};
        const uint32_t type = types[op % 8];
        const bool withReply = (op & 0x80) == 0;
        KIVO_DataHandleWrapper reply(in.u32());
        fuzz_support::FillMessage(&in, reply.handle, 2);
        const size_t before = kivo_msg::Inspect(reply.handle).children.size();
        const uint32_t result = Plugin_Interface_OnNotify(
            type, reinterpret_cast<void*>(static_cast<uintptr_t>(in.u32())),
            withReply ? &reply : nullptr);
        const bool known = type == NOTIFY_MODULE_INFO_LIST || type == NOTIFY_MODULE_VERSION;
        const uint32_t want = fuzz_support::ExpectedAnswer(type, withReply);
        if (result != want) {
            fuzz_support::Fail("notification " + std::to_string(type) + " answered " +
                               std::to_string(result));
        }
        const size_t after = kivo_msg::Inspect(reply.handle).children.size();
        if (after != before + (known && withReply ? 1 : 0)) {
            fuzz_support::Fail("the reply did not gain exactly one child");
        }
    }
    if (initialised) Plugin_Interface_Uninitialize();
    fuzz_support::ExpectClean(host);
    return 0;
}
