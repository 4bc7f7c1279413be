// worker_thread: one thread of the worker pool.
//
// Ownership: shared. The function that the worker's thread runs holds a
// strong reference to the worker, and the worker holds a strong reference to
// its core and one to its thread object. The core keeps ended workers in its
// list of ended workers while it is terminating. A worker whose thread is
// detached (it ended while the pool runs, or after a shutdown that does not
// join) is freed when its thread has finished; a joined one when the core
// drops it from the list.
//
// Threads: `run` runs on the worker's own thread. The thread object is only
// touched by the core with its monitor held (start, join, detach); a worker
// never joins its own thread.
#ifndef BROKER_POOL_WORKER_THREAD_H_
#define BROKER_POOL_WORKER_THREAD_H_

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "framework/core/broker/pool/pool_core.h"

namespace broker {
namespace pool {

class worker_thread {
  public:
    worker_thread(const worker_thread&) = delete;
    worker_thread& operator=(const worker_thread&) = delete;

    // Makes a worker of `core` and starts its thread. Called by the core's
    // create_worker with the monitor held. Raises thread_resource_error when
    // the thread cannot be started; then no worker exists.
    static boost::shared_ptr<worker_thread> start(const boost::shared_ptr<pool_core>& core);

    // Waits for the worker's thread to finish; a worker's own thread detaches
    // instead, since a thread cannot join itself. Monitor held; the worker
    // must have ended (it takes the monitor no more).
    void join_thread();
    // Lets the worker's thread finish on its own; it frees its own state.
    // Monitor held.
    void detach_thread();

  private:
    explicit worker_thread(const boost::shared_ptr<pool_core>& core);

    // The thread function: runs the worker loop. An exception that a job
    // raised ends here, after the failure has been reported to the core, so
    // that it ends this thread only.
    static void thread_main(const boost::shared_ptr<worker_thread>& worker);
    // The worker loop: takes and runs jobs until the core lets the worker
    // end, then reports the end; reports a failure if a job raises.
    void run();

    // Set once by start() before the thread exists; read-only afterwards.
    boost::weak_ptr<worker_thread> self_;
    // Set at construction; read-only.
    const boost::shared_ptr<pool_core> core_;
    // guarded by the core's monitor
    boost::shared_ptr<boost::thread> thread_;
    // Where this worker parks while it waits for a job; guarded as
    // parked_worker says (its own lock, and the core's queue lock).
    parked_worker parking_;
};

}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_WORKER_THREAD_H_
