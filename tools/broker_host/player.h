// Plays a scenario against a module loaded into the reference host.
//
// The player registers one handler per in-process interface of the
// scenario, initialises the module, runs the steps on the calling thread
// (the "main" thread), uninitialises and unloads the module and returns what
// it saw. Handlers run on whatever thread the module calls from; they record
// under the player's lock and run their actions without it.
//
// Records that the host sends carry a mark of the host's in the last eight
// bytes of their body, which the module passes on unread: a subscriber call
// names the delivery or task it belongs to from it, whichever thread it
// arrives on.
#ifndef BROKER_HOST_PLAYER_H_
#define BROKER_HOST_PLAYER_H_

#include <memory>
#include <string>

#include "broker_host/report.h"
#include "broker_host/scenario.h"
#include "refhost/reference_host.h"

namespace broker_host {

// Loads the module at `modulePath` into a fresh reference host, plays the
// scenario and unloads it. A module that does not load is a problem of the
// report (nothing else runs).
Report Play(const Scenario& scenario, const std::string& modulePath);

}  // namespace broker_host

#endif  // BROKER_HOST_PLAYER_H_
