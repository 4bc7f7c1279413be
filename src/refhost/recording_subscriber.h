// A handler that keeps every delivery it receives, for tests of the broker.
//
// Copies share one record; the handler returned by AsHandler holds it too,
// so it may outlive this object. Thread safe: deliveries may arrive on any
// number of threads while the test reads and waits.
#ifndef REFHOST_RECORDING_SUBSCRIBER_H_
#define REFHOST_RECORDING_SUBSCRIBER_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "refhost/reference_host.h"

namespace refhost {

class RecordingSubscriber {
  public:
    struct Delivery {
        uint32_t command = 0;
        void* input = nullptr;
        // The first `inputBytes` bytes at `input` (empty when input is null).
        std::vector<uint8_t> inputCopy;
        void* output = nullptr;
        std::thread::id thread;
    };
    // Runs after a delivery is recorded, without the recorder's lock: may
    // write the reply through `output` or call back into the host or module.
    using Action = std::function<void(uint32_t command, void* input, void* output)>;

    // Copies the first `inputBytes` of each input; every delivery returns
    // `result`.
    explicit RecordingSubscriber(size_t inputBytes = 0, uint32_t result = kHostSuccess);

    Handler AsHandler() const;
    void SetAction(Action action);

    // Every delivery in order of arrival, those still running included.
    std::vector<Delivery> Deliveries() const;
    std::vector<uint32_t> Commands() const;
    // Deliveries that have returned (their action included).
    size_t Count() const;
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;
    // Forgets every delivery; only while none is running.
    void Clear();

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the handlers; locks itself
};

}  // namespace refhost

#endif  // REFHOST_RECORDING_SUBSCRIBER_H_
