/*
 * Forwards the handle's calls to the shared core and ties shutdown to the release of a pointer
 * that carries only a deleter.
 */
#include "framework/core/broker/pool/pool.h"

#include <boost/bind/bind.hpp>
#include <utility>

#include "framework/core/broker/pool/pool_core.h"
#include "framework/core/broker/pool/terminate_all_tasks.h"

namespace broker {
namespace pool {

// The deleter binds a copy of core_, so core_ must stay declared first; shared_ptr calls it even
// for a null pointer.
pool_handle::pool_handle(uint32_t size, boost::posix_time::time_duration shutdown_deadline)
    : core_(pool_core::create()),
      shutdown_controller_(static_cast<void*>(nullptr),
                           boost::bind(terminate_all_tasks(shutdown_deadline), core_)) {
    // The pool runs with the workers it could start.
    core_->size_policy().init(size);
}

pool_handle::~pool_handle() {
    shutdown_controller_.reset();
    core_.reset();
}

bool pool_handle::schedule(const job_type& job) {
    return core_->schedule(job);
}

bool pool_handle::schedule(job_type&& job) {
    // The named parameter is an lvalue; without the move, the copying overload would be chosen.
    return core_->schedule(std::move(job));
}

bool pool_handle::schedule_all(job_type* jobs, size_t n) {
    return core_->schedule_all(jobs, n);
}

uint32_t pool_handle::worker_count() const {
    return core_->worker_count();
}

uint32_t pool_handle::active_worker_count() const {
    return core_->active_worker_count();
}

// Takes the monitor, unlike the two atomic counters above, so the three values are no single
// snapshot.
size_t pool_handle::queued_job_count() const {
    return core_->queued_job_count();
}

}  // namespace pool
}  // namespace broker
