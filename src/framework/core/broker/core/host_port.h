// HostPort: the broker core's one way out to the host. Every subscriber call
// of a delivery or a task run goes through it: the module's entry room owns
// the implementation (over the host services table of the moment) and hands
// it to the core at construction; tests may hand in their own.
//
// Ownership: the core borrows its port, which outlives it.
//
// Threads: Send is called from any thread (callers, delivery threads,
// workers), with no lock of the core held; an implementation needs no lock
// of its own beyond what it reads atomically.
#ifndef BROKER_CORE_HOST_PORT_H_
#define BROKER_CORE_HOST_PORT_H_

#include <stdint.h>

namespace broker {

class HostPort {
  public:
    virtual ~HostPort() = default;

    // Runs `commandId` once on the interface (moduleId, interfaceId) as the
    // host gives it now: one GetInterface / SendCommand / ReleaseInterface
    // sequence; nothing while the module has no host services table. The
    // result is not used.
    virtual void Send(uint32_t moduleId, uint32_t interfaceId, uint32_t commandId, void* input,
                      void* output) = 0;
};

}  // namespace broker

#endif  // BROKER_CORE_HOST_PORT_H_
