// The tunnel service: runs every configured tunnel until a termination signal
// arrives.
//
// Each tunnel gets a tunnel task (`initTunnel`) that opens its listener and
// accepts for ever; each accepted connection gets a connection task
// (`handleConn`) that runs a TLS client's handshake, dials the backend and
// relays (`pipeAndClose`).
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>

#include "config/model.hpp"
#include "tls/client.hpp"
#include "tls/server.hpp"
#include "tunnel/address.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/gate.hpp"
#include "tunnel/handshake_log.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/proxy_io.hpp"
#include "tunnel/sweep.hpp"
#include "tunnel/workers.hpp"

namespace wc {

// How the process that runs the tunnels starts.
struct DaemonSettings {
    bool showPid = false;  // print the process ID first (--show-pid)
};

// Prints the process ID when the settings ask for it, starts a tunnel task per
// tunnel, reports "Start successfully." and waits for SIGINT, SIGTERM or
// SIGQUIT; then prints "\n" and ends the process with status 0. A fatal report
// from a tunnel task ends the process earlier.
[[noreturn]] void runDaemon(const Config& cfg, const DaemonSettings& settings);

// What the tasks of one service share, read-only once started, apart from the
// count of live tunnels (those whose listener has not failed).
struct Service {
    Workers& workers;
    std::atomic<int> liveTunnels{0};
};

// Runs one tunnel: checks its settings, listens and accepts for ever,
// starting a connection task on the next worker for every accepted
// connection. Comes back only when the listener cannot be opened, after the
// warning and the count. While the tunnel holds its max-connections, it
// takes no new connection; after a failed accept (reported each time) it
// pauses, 5 ms after the first failure in a row, twice as long after each
// further one, up to a second.
asio::awaitable<void> initTunnel(Service& service, Tunnel tunnel);

// What the connection tasks of one tunnel share, read-only apart from the
// report of failed handshakes: the tunnel's record, with connect tls on the
// backend settings built once for all its connections, and with
// log-handshake-failures on a TLS listener that report (null otherwise).
struct TunnelShare {
    Tunnel tunnel;
    std::optional<ClientSettings> backendTls;
    std::unique_ptr<HandshakeLog> handshakeLog;
};

// Serves one accepted connection on the worker whose sweep is `sweep`: runs
// the TLS handshake of a client that is not plain, within the tunnel's
// handshake limit, then dials the backend and relays, within the tunnel's
// idle limit. A failed handshake closes the client connection, reported only
// through the tunnel's handshake report; a failed dial is reported and closes
// the client connection. The ticket goes with the connection. `origin` holds
// the client's ends as its PROXY header named them, when the listener took
// one.
asio::awaitable<void> handleConn(std::unique_ptr<Conn> client,
                                 std::shared_ptr<const TunnelShare> share, Sweep& sweep,
                                 ConnectionGate::Ticket ticket = {},
                                 std::optional<ClientEnds> origin = std::nullopt);

// Prints the warnings of a TLS build, in the order they arose.
void reportWarnings(const std::vector<TlsWarning>& warnings);

// The listener's TLS context (buildServerContext), with the warnings of its
// build printed; an invalid listen `custom` text ends the process with
// "Tunnel %s listen settings is invalid." and status 2.
Result<ServerContext> listenerContext(const Tunnel& tunnel);

// The backend TLS settings, when the connect side has `tls` on; their
// warnings wait for the connections. An invalid connect `custom` text ends the
// process first with "Tunnel %s connect settings is invalid." and status 2,
// whatever the listen side holds.
Result<std::optional<ClientSettings>> backendSettings(const Tunnel& tunnel);

// The listen step: a plain TCP listener, or, when the listen side has
// certificates, a TLS listener with the tunnel's server settings (whose
// warnings and fatal messages are printed on the way).
asio::awaitable<Result<std::unique_ptr<Listener>>> openListener(const Tunnel& tunnel,
                                                                std::string address);

// The dial step: a plain TCP dial, or a TLS dial when the connect side has
// tls on, with `preface` (a PROXY header) written first. The tunnel's timeout
// bounds it, TLS handshake included.
asio::awaitable<Result<std::unique_ptr<Conn>>> dialBackend(const TunnelShare& share,
                                                           std::string address,
                                                           std::span<const uint8_t> preface = {});

}  // namespace wc
