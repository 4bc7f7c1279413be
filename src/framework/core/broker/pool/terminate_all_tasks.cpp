#include "framework/core/broker/pool/terminate_all_tasks.h"

#include <stdint.h>

#include <boost/thread/thread_time.hpp>

#include "framework/core/broker/pool/pool_core.h"
#include "platform/platform.h"

namespace broker {
namespace pool {

void terminate_all_tasks::shutdown(pool_core& core) const {
    core.drop_queued_jobs();

    // The workers that are not waiting for a job now: in practice those
    // inside a job.
    const uint32_t busy = core.active_worker_count();
    if (busy != 0) {
        core.wait_idle_until(boost::get_system_time() + deadline_);
        core.terminate_workers(false);
    } else {
        core.wait_idle();
        core.terminate_workers(true);
    }

    // Let the idle workers end; sleeps of 1, 10, 100, 1000, 1000, ... ms.
    uint32_t delay = 1;
    while (core.worker_count() > busy) {
        core.count_shutdown_sleep();
        Sleep(delay);
        delay = delay >= 1000 ? 1000 : delay * 10;
    }
}

}  // namespace pool
}  // namespace broker
