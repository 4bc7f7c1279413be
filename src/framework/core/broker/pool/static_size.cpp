#include "framework/core/broker/pool/static_size.h"

#include "framework/core/broker/pool/pool_core.h"
#include "platform/thread_annotations.h"

namespace broker {
namespace pool {

bool static_size::init(uint32_t size) {
    return core_.resize(size);
}

// The caller (pool_core::worker_failed) holds the monitor, which this
// class cannot name: pool_core is incomplete where static_size is declared.
void static_size::worker_failed() BROKER_NO_THREAD_SAFETY_ANALYSIS {
    // The result does not matter here: a replacement that cannot be started
    // leaves the pool one worker smaller, like a failed start at creation.
    core_.resize_locked(core_.worker_count() + 1);
}

}  // namespace pool
}  // namespace broker
