// One tunnel: its share (TLS context, backend settings, limits), its
// listener and the accept loop, and the life of each connection it accepts.
//
// Each tunnel gets a tunnel task (`initTunnel`) that opens its listener and
// accepts until a reload removes the tunnel (daemon/reload.hpp); each
// accepted connection gets a connection task (`handleConn`) that runs a TLS
// client's handshake, dials the backend and relays (`pipeAndClose`).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "config/model.hpp"
#include "event/sweep.hpp"
#include "event/workers.hpp"
#include "tls/client.hpp"
#include "tls/server.hpp"
#include "tunnel/address.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/gate.hpp"
#include "tunnel/handshake_log.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/metrics.hpp"
#include "tunnel/proxy_io.hpp"
#include "tunnel/shortage.hpp"

namespace wc {

// What the tasks of one service share, read-only once started, apart from the
// count of live tunnels (those whose listener has not failed).
struct Service {
    Workers& workers;
    std::atomic<int> liveTunnels{0};
};

// What the connection tasks of one tunnel share, read-only apart from the
// report of failed handshakes: the tunnel's record, with listen certificates
// the listener's TLS context, with connect tls on the backend settings, and
// with log-handshake-failures on a TLS listener that report (null
// otherwise), built once for all the connections that the tunnel accepts
// while the share is its current one. The record's keys are wiped when the
// last of them lets go.
struct TunnelShare {
    Tunnel tunnel;
    std::string listenAddress;  // the listen host-and-port, made once for error texts
    std::optional<ServerContext> listenTls;
    std::optional<ClientSettings> backendTls;
    HandshakeLogPtr handshakeLog;
    TunnelMetricsPtr metrics;                // the tunnel's counters, never null
    mutable OncePerSecond shortageWarnings;  // of the accepts and dials short of descriptors
    ~TunnelShare() { wipeSecrets(tunnel); }
};

// A tunnel whose listener is open. Its fields belong to the listener's loop:
// `share` is what the next connection accepted gets (a reload that changes
// the tunnel puts a new one there), and once `closed` the accept loop ends;
// the connections accepted before go on with the shares they got. The gate,
// set once, counts the connections of the tunnel, whichever share they got,
// and bounds them by the max-connections of the current share.
struct ListeningTunnel {
    ListeningTunnel(std::unique_ptr<Listener> open, std::shared_ptr<const TunnelShare> first,
                    EventLoop& loop)
        : listener(std::move(open)),
          share(std::move(first)),
          gate(std::make_shared<ConnectionGate>(loop, share->tunnel.Listen.maxConnections())) {}

    std::unique_ptr<Listener> listener;
    std::shared_ptr<const TunnelShare> share;
    const std::shared_ptr<ConnectionGate> gate;
    bool closed = false;

    // A reload's new settings, for the connections accepted from now on.
    void renew(std::shared_ptr<const TunnelShare> next) {
        share = std::move(next);
        gate->setLimit(share->tunnel.Listen.maxConnections());
    }
    void close() {
        closed = true;
        listener->close();
        gate->close();
    }
};

// When a tunnel's settings are built: at start an invalid custom text ends
// the process; in a reload it is a warning, and the reload fails.
enum class Phase { Start, Reload };

// The share of a tunnel: its backend settings, then its listener's TLS
// context, and its report of failed handshakes, whose summaries are written
// from `loop` (the listener's). Null when the tunnel cannot run, reported:
// as "Failed to start tunnel: %s." unless an invalid custom text was the
// reason. A share that replaces `previous` keeps its session-ticket keys
// where the tunnel has no ticket-key file (buildServerContext), and its
// counters where the tunnel's name stays: a series must never go back.
std::shared_ptr<const TunnelShare> buildShare(const Tunnel& tunnel, Phase phase, EventLoop& loop,
                                              const TunnelShare* previous = nullptr);

// Runs one tunnel at start: builds its share and opens its listener, tells
// `listening` (on the listener's loop) and accepts until the tunnel is
// closed. When it cannot listen, reports and counts it (the last one ends the
// process with "No tunnels were activated."), tells `listening` null and
// comes back.
Task<void> initTunnel(Service& service, Tunnel tunnel,
                      std::function<void(std::shared_ptr<ListeningTunnel>)> listening);

// The accept loop of a listening tunnel, on its listener's loop, until the
// tunnel is closed: a connection task on the next worker for every accepted
// connection, with the share current at its accept, a place in the
// tunnel's count and a spare descriptor for its backend (shortage.hpp).
// While the tunnel holds the max-connections of its current share, or no
// spare descriptor is left, it takes no new connection; after a failed
// accept, or a spare it could not take, it pauses, 5 ms after the first
// failure in a row, twice as long after each further one, up to a second.
// Failures are reported each time, those of a shortage at most once a
// second.
Task<void> acceptConnections(Service& service, std::shared_ptr<ListeningTunnel> tunnel);

// Serves one accepted connection on the worker whose sweep is `sweep`: takes
// the PROXY header of a listener with accept-proxy and runs the TLS
// handshake of a client that is not plain, the two within the tunnel's
// handshake limit together, then dials the backend and relays, within the
// tunnel's idle limit. A connection without a valid header, or whose
// handshake fails, is closed, a failed handshake reported only through the
// tunnel's handshake report; a failed dial is reported and closes the client
// connection (at most once a second when descriptors ran short). The
// ticket, the connection's place in the tunnel's count, goes with the
// connection until it ends; the spare is given up for the backend's socket.
Task<void> handleConn(std::unique_ptr<Conn> client, std::shared_ptr<const TunnelShare> share,
                      Sweep& sweep, ConnectionGate::Ticket ticket = {}, SpareDescriptor spare = {});

// Prints the warnings of a TLS build, in the order they arose.
void reportWarnings(const std::vector<TlsWarning>& warnings);

// The listener's TLS context (buildServerContext), with the warnings of its
// build printed; an invalid listen `custom` text is reported as "Tunnel %s
// listen settings is invalid.", at start as the end of the process (status
// 2), in a reload as a warning, and then the failure has no text.
// `previous` is the replaced context's ticket keys, if any.
Result<ServerContext> listenerContext(const Tunnel& tunnel, Phase phase = Phase::Start,
                                      std::shared_ptr<const TicketKeys> previous = nullptr);

// The backend TLS settings, when the connect side has `tls` on; their
// warnings wait for the connections. An invalid connect `custom` text is
// reported first as "Tunnel %s connect settings is invalid.", whatever the
// listen side holds, as listenerContext reports its own.
Result<std::optional<ClientSettings>> backendSettings(const Tunnel& tunnel,
                                                      Phase phase = Phase::Start);

// The listen step: a TCP listener on the tunnel's listen address and port,
// a TLS listener when the tunnel's share has a TLS context (adoptClient).
Task<Result<std::unique_ptr<Listener>>> openListener(const Tunnel& tunnel);

// The dial step: a plain TCP dial, or a TLS dial when the connect side has
// tls on, with `preface` (a PROXY header) written first. The tunnel's timeout
// bounds it, TLS handshake included.
Task<Result<std::unique_ptr<Conn>>> dialBackend(const TunnelShare& share, std::string address,
                                                std::span<const uint8_t> preface = {});

}  // namespace wc
