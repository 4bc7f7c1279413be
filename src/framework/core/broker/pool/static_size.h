// static_size: the worker pool's size policy. The size is set once, when the
// pool is created, and a worker that fails while the pool is running is
// replaced, so the pool keeps its size.
//
// Owned by pool_core and created with it; it refers back to its core without
// owning it. Called with the core's monitor held (worker_failed) or by the
// pool handle's constructor (init).
#ifndef BROKER_POOL_STATIC_SIZE_H_
#define BROKER_POOL_STATIC_SIZE_H_

#include <stdint.h>

namespace broker {
namespace pool {

class pool_core;

class static_size {
  public:
    explicit static_size(pool_core& core) : core_(core) {}

    static_size(const static_size&) = delete;
    static_size& operator=(const static_size&) = delete;

    // Brings the pool to `size` workers. False when a worker thread could
    // not be started; the pool keeps the workers it has.
    bool init(uint32_t size);

    // A worker has failed while the pool is not terminating: resize to the
    // workers left plus one, which starts one replacement. Monitor held.
    void worker_failed();

  private:
    pool_core& core_;  // the owner; set at construction, never changes
};

}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_STATIC_SIZE_H_
