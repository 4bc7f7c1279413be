#include "framework/core/broker/pool/worker_thread.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "framework/core/broker/pool/pool_core.h"
#include "framework/core/broker/pool/test_hooks.h"
#include "framework/core/broker/trace/trace.h"
#include "platform/time_slice.h"

namespace broker {
namespace pool {

worker_thread::worker_thread(const boost::shared_ptr<pool_core>& core) : core_(core) {}

boost::shared_ptr<worker_thread> worker_thread::start(const boost::shared_ptr<pool_core>& core) {
    boost::shared_ptr<worker_thread> worker(new worker_thread(core));
    worker->self_ = worker;
    // The thread object's storage is had before the thread starts, so that
    // no thread can be running without the worker holding its object.
    worker->thread_ =
        boost::make_shared<boost::thread>(boost::bind(&worker_thread::thread_main, worker));
    return worker;
}

void worker_thread::join_thread() {
    if (!thread_) return;
    if (thread_->get_id() == boost::this_thread::get_id()) {
        thread_->detach();
    } else {
        if (void (*hook)() = test_hooks::workerJoinHook.load(std::memory_order_acquire)) hook();
        thread_->join();
    }
}

void worker_thread::detach_thread() {
    if (thread_) thread_->detach();
}

void worker_thread::thread_main(const boost::shared_ptr<worker_thread>& worker) {
    // A worker is woken for each job it finds waiting; short turns keep that
    // wake-up from waiting behind busy threads (time_slice.h).
    (void)platform::RequestShortTimeSlices();
    trace::ThreadStarted(trace::ThreadRole::Worker);
    try {
        worker->run();
    } catch (...) {
        // The core has counted this worker out and started a replacement;
        // nothing is left to do with the exception but to end this thread.
    }
    // Its mark, and its busy mark back for a later thread.
    trace::ThreadEnded(trace::ThreadRole::Worker);
}

void worker_thread::run() {
    // The thread function holds a strong reference, so this never fails.
    const boost::shared_ptr<worker_thread> self(self_.lock());
    try {
        while (core_->take_and_run_job(parking_)) {
        }
    } catch (...) {
        core_->worker_failed(self);
        throw;
    }
    core_->worker_ended(self);
}

}  // namespace pool
}  // namespace broker
