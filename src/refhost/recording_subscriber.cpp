// RecordingSubscriber: the shared record behind the handlers it gives out.
#include "refhost/recording_subscriber.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace refhost {

// Records deliveries made through any number of handlers and lets other threads read them or wait
// for them. Each handler holds the state by shared pointer and takes the lock twice, to store the
// delivery and later to count it as completed, with the action run in between. A delivery in
// progress therefore shows in the list but not yet in the count.
struct RecordingSubscriber::State {
    State(size_t bytes, uint32_t reply) : inputBytes(bytes), result(reply) {}

    const size_t inputBytes;  // fixed at construction
    const uint32_t result;    // fixed at construction

    mutable std::mutex lock;
    // Notified when a delivery completes; waited on with `lock`.
    mutable std::condition_variable changed;
    // In order of arrival. guarded by lock
    std::vector<Delivery> deliveries;
    // Deliveries whose action has returned. guarded by lock
    size_t completed = 0;
    // guarded by lock; copied out and called without it
    std::shared_ptr<const Action> action;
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
        // The handler is told no length, so a non-null input must have at least inputBytes
        // readable bytes.
        if (input != nullptr && state->inputBytes != 0) {
            const uint8_t* bytes = static_cast<const uint8_t*>(input);
            delivery.inputCopy.assign(bytes, bytes + state->inputBytes);
        }
        std::shared_ptr<const Action> action;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->deliveries.push_back(std::move(delivery));
            action = state->action;
        }
        // An empty function passed to SetAction turns the action off. If the action throws, the
        // delivery stays listed but is never counted.
        if (action != nullptr && *action) {
            (*action)(command, input, output);
        }
        {
            std::lock_guard<std::mutex> guard(state->lock);
            ++state->completed;
        }
        // The count changed under the lock, so a waiter cannot miss this wakeup.
        state->changed.notify_all();
        return state->result;
    };
}

void RecordingSubscriber::SetAction(Action action) {
    // Deliveries copy only this pointer, so one already running keeps the old action alive after a
    // replacement.
    auto shared = std::make_shared<const Action>(std::move(action));
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->action = std::move(shared);
}

std::vector<RecordingSubscriber::Delivery> RecordingSubscriber::Deliveries() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->deliveries;
}

std::vector<uint32_t> RecordingSubscriber::Commands() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    std::vector<uint32_t> commands;
    for (const Delivery& delivery : state_->deliveries) {
        commands.push_back(delivery.command);
    }
    return commands;
}

size_t RecordingSubscriber::Count() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->completed;
}

bool RecordingSubscriber::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    // The count is tested before sleeping, so a count of 0 returns true at once.
    return state_->changed.wait_for(guard, timeout, [&] { return state_->completed >= count; });
}

void RecordingSubscriber::Clear() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->deliveries.clear();
    // A delivery still running here would later raise this to 1 with the list empty.
    state_->completed = 0;
}

}  // namespace refhost
