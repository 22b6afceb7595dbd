// The launcher sequence: from a loaded configuration to the daemon process
// running under the run-as account.
#pragma once

#include "config/model.hpp"
#include "launch/account.hpp"
#include "launch/reader.hpp"

namespace wc {

// The switches of the launcher's own command line that the daemon process
// is started with.
struct DaemonArguments {
    bool mono = false;     // --mono
    bool showPid = false;  // --show-pid
};

// Hands the configuration over and starts the daemon process under the
// run-as account without waiting for it, leaving the reader behind for its
// reloads (`recipe`); under systemd, names the daemon process the service's
// main process before it runs. Every failure ends the process (status 4).
void startDaemon(const Config& cfg, const UserIds& ids, const DaemonArguments& args,
                 const ReloadRecipe& recipe);

}  // namespace wc
