// The launcher sequence: from a loaded configuration to the daemon process
// running under the run-as account.
#pragma once

#include <string>

#include "cli/options.hpp"
#include "config/model.hpp"
#include "launch/account.hpp"

namespace wc {

// What the launcher has settled before anything runs: the run-as account's
// IDs and the configuration as the daemon process will read it.
struct LaunchPlan {
    UserIds ids;
    std::string handOver;
};

// Names the current user in an empty `User`, resolves the run-as account and
// serialises the record. Every failure ends the process (status 4).
LaunchPlan prepareLaunch(Config& cfg);

// Writes the hand-over and starts the daemon process without waiting for
// it. Every failure ends the process (status 4).
void startDaemon(const LaunchPlan& plan, const Config& cfg, const Options& opts);

}  // namespace wc
