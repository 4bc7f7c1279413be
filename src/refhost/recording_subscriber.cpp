// RecordingSubscriber: the shared record behind the handlers it gives out.
#include "refhost/recording_subscriber.h"

#include <condition_variable>
#include <utility>

#include "platform/mutex.h"
#include "platform/mutex_lock.h"
#include "platform/thread_annotations.h"
#include "platform/unique_lock.h"

namespace refhost {

struct RecordingSubscriber::State {
    State(size_t bytes, uint32_t reply) : inputBytes(bytes), result(reply) {}

    const size_t inputBytes;  // fixed at construction
    const uint32_t result;    // fixed at construction

    mutable platform::Mutex lock;
    // Notified when a delivery completes; waited on with `lock`.
    mutable std::condition_variable changed;
    // In order of arrival.
    std::vector<Delivery> deliveries BROKER_GUARDED_BY(lock);
    // Deliveries whose action has returned.
    size_t completed BROKER_GUARDED_BY(lock) = 0;
    // Copied out and called without the lock.
    std::shared_ptr<const Action> action BROKER_GUARDED_BY(lock);
};

RecordingSubscriber::RecordingSubscriber(size_t inputBytes, uint32_t result)
    : state_(std::make_shared<State>(inputBytes, result)) {}

Handler RecordingSubscriber::AsHandler() const {
    std::shared_ptr<State> state = state_;
    return [state](uint32_t command, void* input, void* output) -> uint32_t {
        Delivery delivery;
        delivery.command = command;
        delivery.input = input;
        delivery.output = output;
        delivery.thread = std::this_thread::get_id();
        if (input != nullptr && state->inputBytes != 0) {
            const uint8_t* bytes = static_cast<const uint8_t*>(input);
            delivery.inputCopy.assign(bytes, bytes + state->inputBytes);
        }
        std::shared_ptr<const Action> action;
        {
            platform::MutexLock guard(state->lock);
            state->deliveries.push_back(std::move(delivery));
            action = state->action;
        }
        if (action != nullptr && *action) {
            (*action)(command, input, output);
        }
        {
            platform::MutexLock guard(state->lock);
            ++state->completed;
        }
        state->changed.notify_all();
        return state->result;
    };
}

void RecordingSubscriber::SetAction(Action action) {
    auto shared = std::make_shared<const Action>(std::move(action));
    platform::MutexLock guard(state_->lock);
    state_->action = std::move(shared);
}

std::vector<RecordingSubscriber::Delivery> RecordingSubscriber::Deliveries() const {
    platform::MutexLock guard(state_->lock);
    return state_->deliveries;
}

std::vector<uint32_t> RecordingSubscriber::Commands() const {
    platform::MutexLock guard(state_->lock);
    std::vector<uint32_t> commands;
    for (const Delivery& delivery : state_->deliveries) {
        commands.push_back(delivery.command);
    }
    return commands;
}

size_t RecordingSubscriber::Count() const {
    platform::MutexLock guard(state_->lock);
    return state_->completed;
}

bool RecordingSubscriber::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
    platform::UniqueLock guard(state_->lock);
    return state_->changed.wait_for(guard.native(), timeout, [&]() BROKER_REQUIRES(state_->lock) {
        return state_->completed >= count;
    });
}

void RecordingSubscriber::Clear() {
    platform::MutexLock guard(state_->lock);
    state_->deliveries.clear();
    state_->completed = 0;
}

}  // namespace refhost
