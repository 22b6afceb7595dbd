// The process that runs the tunnels, in the foreground or as the daemon.
#pragma once

#include <memory>

#include "config/load.hpp"
#include "config/model.hpp"
#include "daemon/pages.hpp"
#include "platform/file_watch.hpp"

namespace wc {

// How the process that runs the tunnels starts.
struct DaemonSettings {
    bool showPid = false;  // print the process ID first (--show-pid)
    Reloader reload;       // where SIGHUP takes the new configuration from
    // The files whose change reloads as SIGHUP does; null or empty: none.
    std::shared_ptr<platform::FileWatch> watch;
    ProgramBuild program;  // what the status endpoint, if any, tells of the program
};

// Prints the process ID when the settings ask for it, starts a tunnel task per
// tunnel, reports "Start successfully." and waits for SIGINT, SIGTERM or
// SIGQUIT; then prints "\n" and ends the process with status 0. A fatal report
// from a tunnel task ends the process earlier. SIGHUP reloads: the tunnels
// are switched to the configuration that `settings.reload` gives, or stay as
// they are when it cannot be had or applied ("Reload successfully.", else
// "Reload failed; the running configuration stays."), and so does a change
// of the files that `settings.watch` watches. The status endpoint that the
// configuration names serves `settings.pages` and follows the reloads. The
// service manager, if any, hears when every tunnel of the start listens or has failed, how
// many listen and how many connections are open, and when a reload runs.
[[noreturn]] void runDaemon(const Config& cfg, const DaemonSettings& settings);

}  // namespace wc
