// What the status endpoint shows of the running service: its tunnels with
// their certificates, connection counts and counters, its start and its
// reloads. The main thread publishes a new snapshot whenever the tunnels
// settle or a reload ends; the endpoint's thread takes the current one for
// each page and reads the counters live through it, while the workers go
// on and without ever holding up a worker: no worker touches the board.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/model.hpp"
#include "tls/cert_summary.hpp"
#include "tunnel/gate.hpp"
#include "tunnel/metrics.hpp"

namespace wc {

// A certificate the tunnel's configuration loaded: of the listener's chains
// ("listen") or of the backend's client chains ("connect").
struct TunnelCertificate {
    std::string_view side;
    CertificateSummary summary;
};

struct TunnelView {
    std::string name;           // as messages print it
    std::string listenAddress;  // its host-and-port text
    bool tls = false;           // the listener speaks TLS
    std::vector<TunnelCertificate> certificates;
    // While the tunnel listens: its count of open connections and its
    // counters; null when it failed to listen.
    std::shared_ptr<const ConnectionGate> connections;
    std::shared_ptr<const TunnelMetrics> metrics;

    bool listening() const { return metrics != nullptr; }
};

// The view of a tunnel that does not listen, with the certificates of its
// record (each one once per side).
TunnelView describeTunnel(const Tunnel& tunnel);

struct ReloadOutcome {
    int64_t time;  // seconds since the epoch
    bool succeeded;
};

class StatusBoard {
  public:
    struct Snapshot {
        int64_t startTime = 0;  // seconds since the epoch
        std::vector<TunnelView> tunnels;
        std::optional<ReloadOutcome> lastReload;
        int64_t lastLoaded = 0;  // of the configuration running: the start or the last reload
        uint64_t reloadsSucceeded = 0;
        uint64_t reloadsFailed = 0;
    };

    // The board of a service started now.
    StatusBoard();
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    // On the main thread: the tunnels from now on, in configuration order.
    void publish(std::vector<TunnelView> tunnels);
    // On the main thread: a reload has ended now.
    void reloaded(bool succeeded);

    // From any thread: the current snapshot.
    std::shared_ptr<const Snapshot> snapshot() const;

  private:
    void replace(Snapshot next);

    mutable std::mutex lock_;
    std::shared_ptr<const Snapshot> current_;  // under lock_; written by the main thread alone
};

}  // namespace wc
