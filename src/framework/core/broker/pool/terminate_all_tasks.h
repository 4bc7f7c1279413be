// terminate_all_tasks: the worker pool's shutdown policy. Queued jobs are
// destroyed without being run; jobs that are running get until the deadline
// to return; a job that has not returned by then is left running, and its
// worker ends (and is freed with the core) once the job returns.
//
// Held by value in the pool handle's shutdown controller, which runs it once
// on the thread that destroys the handle. It owns nothing but its deadline.
#ifndef BROKER_POOL_TERMINATE_ALL_TASKS_H_
#define BROKER_POOL_TERMINATE_ALL_TASKS_H_

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

namespace broker {
namespace pool {

class pool_core;

class terminate_all_tasks {
  public:
    typedef void result_type;

    explicit terminate_all_tasks(boost::posix_time::time_duration deadline) : deadline_(deadline) {}

    // Runs the shutdown on `core`; returns when the workers not held by a
    // job have ended.
    void shutdown(pool_core& core) const;

    // The shutdown controller's release.
    void operator()(const boost::shared_ptr<pool_core>& core) const { shutdown(*core); }

  private:
    boost::posix_time::time_duration deadline_;  // how long running jobs get
};

}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_TERMINATE_ALL_TASKS_H_
