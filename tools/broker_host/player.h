// Plays a scenario against a module loaded into the reference host.
//
// The player registers one handler per in-process interface of the
// scenario, initialises the module, runs the steps on the calling thread
// (the "main" thread), uninitialises and unloads the module and returns what
// it saw. Handlers run on whatever thread the module calls from; they record
// under the player's lock and run their actions without it.
//
// The modules of the scenario's "modules" are loaded beside the broker into
// the same host: their lifecycle runs with the broker's (Initialize of the
// broker, then of each listed module in order, then PostInitialize of all in
// the same order; PreUninitialize and Uninitialize in reverse), and every
// call that reaches one of them or that one of them makes through the host
// is recorded like a call of an in-process interface.
//
// Actions nest at most kMaxActionDepth calls deep on a thread: the first
// action that would go deeper stops the play (no action or step runs after
// it), which ends as usual and is then refused. An interrupt (SIGINT) stops
// the play between steps and in its waits.
//
// Records that the host sends carry a mark of the host's in the last eight
// bytes of their body, which the module passes on unread: a subscriber call
// names the delivery or task it belongs to from it, whichever thread it
// arrives on.
#ifndef BROKER_HOST_PLAYER_H_
#define BROKER_HOST_PLAYER_H_

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "broker_host/report.h"
#include "broker_host/scenario.h"
#include "refhost/reference_host.h"

namespace broker_host {

// How deep the actions of interfaces may nest: an action that delivers
// synchronously to an interface whose actions run inside that call, and so
// on. A deeper play is refused.
constexpr size_t kMaxActionDepth = 16;

// A listed module that could not take part (it does not load, lacks an
// export, repeats a module ID, or its Initialize failed), or actions that
// nest deeper than kMaxActionDepth. Raised by Play once every module it
// loaded is uninitialised and unloaded again; it carries the lifecycle calls
// that were made ("greeter Plugin_Interface_Uninitialize"), in order.
class PlayRefused : public std::runtime_error {
  public:
    PlayRefused(const std::string& what, std::vector<std::string> lifecycle)
        : std::runtime_error(what), lifecycle_(std::move(lifecycle)) {}
    const std::vector<std::string>& lifecycle() const { return lifecycle_; }

  private:
    std::vector<std::string> lifecycle_;
};

// Loads the module at `modulePath` into a fresh reference host, plays the
// scenario and unloads it. A module that does not load is a problem of the
// report (nothing else runs). Raises PlayRefused (see above). Once
// `interrupt` (when given) turns true, from a signal handler or another
// thread, no further step starts and a wait ends early; the module is shut
// down as at the end, and the report says where the play stopped.
Report Play(const Scenario& scenario, const std::string& modulePath,
            const std::atomic<bool>* interrupt = nullptr);

}  // namespace broker_host

#endif  // BROKER_HOST_PLAYER_H_
