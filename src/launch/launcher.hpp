// The launcher sequence: from a loaded configuration to the daemon process
// running under the run-as account.
#pragma once

#include <string>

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

// The switches of the launcher's own command line that the daemon process
// is started with.
struct DaemonArguments {
    bool mono = false;     // --mono
    bool showPid = false;  // --show-pid
};

// Writes the hand-over and starts the daemon process without waiting for
// it. Every failure ends the process (status 4).
void startDaemon(const LaunchPlan& plan, const Config& cfg, const DaemonArguments& args);

}  // namespace wc
