// The running tunnels and their reload: a new configuration applied in
// place, in the process that runs the tunnels, so that the listening sockets
// never leave it and connections need no hand-over.
//
// Tunnels are matched by their listen host-and-port text, as written. A
// tunnel of the new configuration whose text no running tunnel has is added:
// it opens its listener. A running tunnel whose text the new configuration
// no longer has is removed: its listener closes, and its connections go on
// until they end by themselves. A tunnel whose record changed keeps its
// listener and serves the connections it accepts from then on with new
// settings (TLS context, backend, limits); the connections accepted before
// keep theirs. Nothing bounds how long old connections stay.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/load.hpp"
#include "config/model.hpp"
#include "daemon/status_board.hpp"
#include "daemon/status_endpoint.hpp"
#include "platform/file_watch.hpp"
#include "tunnel/tunnel.hpp"

namespace wc {

// The tunnels of a service. Its own state is the main thread's; each
// tunnel's listener and share belong to the tunnel's loop, where the changes
// of a switch are posted, and waited for. Its board shows the tunnels of
// the start once settled, those that failed to listen too, and after each
// switch the tunnels switched to; a removed tunnel leaves it at once, its
// connections going on unseen.
class TunnelSet {
  public:
    explicit TunnelSet(Service& service) : service_(service) {}
    TunnelSet(const TunnelSet&) = delete;
    TunnelSet& operator=(const TunnelSet&) = delete;

    // Starts a tunnel task (initTunnel) per tunnel, each on the next worker.
    void start(const std::vector<Tunnel>& tunnels);

    // Whether every tunnel of the start has opened its listener or failed.
    bool settled();

    // The number of tunnels that listen, once settled.
    std::size_t listening() const { return running_.size(); }
    // The number of client connections open, once settled: those of the
    // tunnels that listen, and those that removed tunnels left.
    int64_t openConnections();

    // What the status endpoint shows; reloads are told to it as they end.
    StatusBoard& board() { return board_; }

    // Empties the thread-local caches of every worker, then gives the
    // allocator's free memory back to the system.
    void releaseMemory();

    // Switches to the tunnels of `next`, once settled, reporting as a reload
    // does: builds the share of every tunnel changed or added and opens the
    // listeners of the added ones; only when all of them succeed, changed
    // tunnels take their new shares, removed ones close their listeners and
    // added ones start accepting, each on its loop, and the switch has taken
    // effect when this comes back. Otherwise nothing changes (the listeners
    // just opened are closed again). Gives whether it switched.
    bool apply(const std::vector<Tunnel>& next);

  private:
    // A tunnel of the start, filled in by its tunnel task.
    struct Starting {
        EventLoop* loop;
        std::shared_ptr<ListeningTunnel> open;  // null when it failed
        TunnelView view;                        // as the board shows it
    };
    // A tunnel that listens.
    struct Running {
        std::string address;  // listen host-and-port
        EventLoop* loop;
        std::shared_ptr<ListeningTunnel> open;
        // Read on the main thread, which alone has new shares put in place.
        const Tunnel& record() const { return open->share->tunnel; }
    };
    struct Step;

    EventLoop& nextLoop() { return service_.workers.loop(nextLoop_++); }
    bool prepare(const std::vector<Tunnel>& next, std::vector<Step>& steps);

    Service& service_;
    std::vector<std::shared_ptr<Starting>> starting_;
    std::atomic<std::size_t> unsettled_{0};
    std::vector<Running> running_;
    // The counts of removed tunnels while connections of theirs are open.
    std::vector<std::shared_ptr<const ConnectionGate>> leaving_;
    std::size_t nextLoop_ = 0;
    StatusBoard board_;
};

// The main thread of the service once the tunnels have been started: waits
// for the termination signals and SIGHUP (all blocked in `signals`), tells
// the service manager when the start has settled (READY=1), the number of
// tunnels listening and of connections open (STATUS=, every few seconds
// while it changes) and when a reload runs (RELOADING=1 ... READY=1).
// SIGHUP reloads from `reload`, and so does a change that `watch` finds
// due; the status endpoint switches with the tunnels, all or nothing. A
// termination signal removes the endpoint's socket file, prints "\n" and
// ends the process with status 0, also in the middle of a reload.
[[noreturn]] void superviseTunnels(TunnelSet& tunnels, ServedStatus& endpoint,
                                   const sigset_t& signals, const Reloader& reload,
                                   platform::FileWatch& watch);

}  // namespace wc
