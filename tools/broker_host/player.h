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
// Records that the host sends carry a mark of the host's in the last eight
// bytes of their body, which the module passes on unread: a subscriber call
// names the delivery or task it belongs to from it, whichever thread it
// arrives on.
#ifndef BROKER_HOST_PLAYER_H_
#define BROKER_HOST_PLAYER_H_

#include <memory>
#include <stdexcept>
#include <string>

#include "broker_host/report.h"
#include "broker_host/scenario.h"
#include "refhost/reference_host.h"

namespace broker_host {

// A listed module that could not take part (it does not load, lacks an
// export, repeats a module ID, or its Initialize failed). Raised by Play once
// every module it loaded is uninitialised and unloaded again.
class PlayRefused : public std::runtime_error {
  public:
    explicit PlayRefused(const std::string& what) : std::runtime_error(what) {}
};

// Loads the module at `modulePath` into a fresh reference host, plays the
// scenario and unloads it. A module that does not load is a problem of the
// report (nothing else runs). Raises PlayRefused (see above).
Report Play(const Scenario& scenario, const std::string& modulePath);

}  // namespace broker_host

#endif  // BROKER_HOST_PLAYER_H_
