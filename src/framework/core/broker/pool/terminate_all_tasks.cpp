#include "framework/core/broker/pool/terminate_all_tasks.h"

#include <stdint.h>

#include <boost/thread/thread_time.hpp>

#include "framework/core/broker/pool/pool_core.h"
#include "platform/platform.h"

namespace broker {
namespace pool {

namespace {

// The workers inside a job now, the one count that both the shutdown's
// choice and its final poll read. A worker that is awake (woken, not yet
// parked again) but outside a job is not busy: it ends at once, and must
// have ended (and been joined) before the shutdown returns.
uint32_t busy_workers(const pool_core& core) {
    return core.running_job_count();
}

}  // namespace

void terminate_all_tasks::shutdown(pool_core& core) const {
    core.drop_queued_jobs();

    const uint32_t busy = busy_workers(core);
    // Jobs that return by the deadline leave every worker idle: the workers
    // are then ended and joined as after an idle start, so that no thread of
    // the pool still runs when the shutdown returns (the pool's code may be
    // unloaded right after).
    if (busy == 0 || core.wait_idle_until(boost::get_system_time() + deadline_)) {
        core.wait_idle();
        core.terminate_workers(true);
        return;
    }

    // A job has outlived the deadline: it is left running. The idle workers
    // end; sleeps of 1, 10, 100, 1000, 1000, ... ms until no worker is left
    // but those still inside a job (read afresh: a job that returns now lets
    // its worker end too). Those that have ended are then joined; the ones
    // still in a job detach themselves when it returns.
    core.terminate_workers(false);
    uint32_t delay = 1;
    while (core.worker_count() > busy_workers(core)) {
        core.count_shutdown_sleep();
        Sleep(delay);
        delay = delay >= 1000 ? 1000 : delay * 10;
    }
    core.join_ended_workers();
}

}  // namespace pool
}  // namespace broker
