#include "daemon/daemon.hpp"

#include <unistd.h>

#include "console/reporter.hpp"
#include "daemon/reload.hpp"
#include "daemon/status_endpoint.hpp"
#include "platform/system.hpp"

namespace wc {
namespace {

void showPid() {
    const Args pid = {static_cast<int64_t>(::getpid())};
    writeAll(STDOUT_FILENO,
             fillTemplate(monochrome()
                              ? "\nWireCloak PID: %d\n"
                              : "\n\033[38;5;27;1mWireCloak PID: \033[0m\033[38;5;13m%d\033[0m\n",
                          pid));
}

}  // namespace

void runDaemon(const Config& cfg, const DaemonSettings& settings) {
    // This process holds every key and pass phrase in memory. Neither call
    // can fail for a process lowering its own limits.
    (void)platform::disableCoreDumps();
    // A process left at a low soft limit would refuse connections long before
    // the system would; failing to raise it changes nothing else.
    (void)platform::raiseDescriptorLimit();
    platform::ignoreBrokenPipe();
    if (settings.showPid) showPid();

    // Blocked before any worker starts, so that every thread inherits the
    // mask and the signals wait for the main thread; SIGHUP asks for a
    // reload.
    const sigset_t signals = platform::serviceSignals();
    platform::blockSignals(signals);

    static const std::vector<Tunnel> none;
    const std::vector<Tunnel>& tunnels = cfg.Tunnels ? *cfg.Tunnels : none;
    Workers workers(platform::usableCpuCount());
    Service service{workers, {}};
    service.liveTunnels = static_cast<int>(tunnels.size());
    TunnelSet running(service);
    running.start(tunnels);
    ServedStatus status(workers, boardPages(running.board(), settings.program));
    status.start(cfg.Status);
    succeed("Start successfully.");
    platform::FileWatch unwatched;
    superviseTunnels(running, status, signals, settings.reload,
                     settings.watch ? *settings.watch : unwatched);
}

}  // namespace wc
