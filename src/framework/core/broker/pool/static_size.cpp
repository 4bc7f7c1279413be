#include "framework/core/broker/pool/static_size.h"

#include "framework/core/broker/pool/pool_core.h"

namespace broker {
namespace pool {

bool static_size::init(uint32_t size) {
    return core_.resize(size);
}

void static_size::worker_failed() {
    // The result does not matter here: a replacement that cannot be started
    // leaves the pool one worker smaller, like a failed start at creation.
    core_.resize_locked(core_.worker_count() + 1);
}

}  // namespace pool
}  // namespace broker
