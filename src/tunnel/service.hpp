// The tunnel service: runs every configured tunnel until a termination signal
// arrives.
//
// Each tunnel gets a tunnel task (`initTunnel`) that opens its listener and
// accepts for ever; each accepted connection gets a connection task
// (`handleConn`) that dials the backend and relays (`pipeAndClose`).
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
#include "tunnel/listener.hpp"
#include "tunnel/proxy_io.hpp"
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
// warning and the count.
asio::awaitable<void> initTunnel(Service& service, Tunnel tunnel);

// What the connection tasks of one tunnel share, read-only: the tunnel's
// record and, with connect tls on, the backend settings built once for all
// its connections.
struct TunnelShare {
    Tunnel tunnel;
    std::optional<ClientSettings> backendTls;
};

// Serves one accepted connection: dials the backend and relays. A failed dial
// is reported and closes the client connection. `origin` holds the client's
// ends as its PROXY header named them, when the listener took one.
asio::awaitable<void> handleConn(std::unique_ptr<Conn> client,
                                 std::shared_ptr<const TunnelShare> share,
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
