#include "tunnel/service.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>

#include "console/reporter.hpp"
#include "platform/system.hpp"
#include "tunnel/relay.hpp"

namespace wc {
namespace {

void showPid(bool mono) {
    const Args pid = {static_cast<int64_t>(::getpid())};
    writeAll(STDOUT_FILENO,
             fillTemplate(mono ? "\nWireCloak PID: %d\n"
                               : "\n\033[38;5;27;1mWireCloak PID: \033[0m\033[38;5;13m%d\033[0m\n",
                          pid));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Listener>>> openListener(const Tunnel& tunnel,
                                                                std::string text) {
    // TLS seam: a listen side with certificates gets a TLS listener here,
    // built from its server settings, whose accepted connections are TLS
    // connections. Until that lands such a tunnel listens as plain TCP.
    (void)tunnel;
    co_return co_await listenTcp(std::move(text));
}

asio::awaitable<Result<std::unique_ptr<Conn>>> dialBackend(const Tunnel& tunnel, std::string text) {
    // TLS seam: a connect side with tls on gets a TLS dial here, the timeout
    // bounding connect and handshake together. Until that lands such a
    // tunnel dials plain TCP.
    co_return co_await dialTcp(std::move(text), tunnel.Connect.Timeout);
}

asio::awaitable<void> initTunnel(Service& service, Tunnel tunnel) {
    const std::string text = hostPort(tunnel.Listen.Addr, tunnel.Listen.Port);
    // TLS seam: a connect side with tls on has its custom settings checked
    // here, before listening.
    Result<std::unique_ptr<Listener>> listener = co_await openListener(tunnel, text);
    if (!listener) {
        CheckError(listener.error(), false, -1, service.mono, "Failed to start tunnel: %s.",
                   {tunnel.Name()});
        if (service.counter.fetch_sub(1) == 1) {
            OutputError(true, 4, service.mono, "No tunnels were activated.");
        }
        co_return;
    }

    // Connection tasks share one read-only copy of the record.
    const auto record = std::make_shared<const Tunnel>(std::move(tunnel));
    for (std::size_t next = 0;; ++next) {
        asio::io_context& worker = service.workers.at(next);
        Result<std::unique_ptr<Conn>> client = co_await (*listener)->accept(worker);
        if (!client) {
            CheckError(client.error(), false, -1, service.mono,
                       "Failed to build connect from client: %s.", {record->Name()});
            continue;
        }
        asio::co_spawn(worker, handleConn(std::move(*client), record, service.mono),
                       rethrowFailure);
    }
}

asio::awaitable<void> handleConn(std::unique_ptr<Conn> client, std::shared_ptr<const Tunnel> tunnel,
                                 bool mono) {
    const TCPConnect& connect = tunnel->Connect;
    Result<std::unique_ptr<Conn>> backend =
        co_await dialBackend(*tunnel, hostPort(connect.Addr, connect.Port));
    if (!backend) {
        CheckError(backend.error(), false, -1, mono, "Failed to dial to backend server: %s.",
                   {tunnel->Name()});
        client->close();
        co_return;
    }
    pipeAndClose(std::move(client), std::move(*backend));
}

void runDaemon(const Config& cfg, const Options& opts) {
    // A process left at a low soft limit would refuse connections long before
    // the system would; failing to raise it changes nothing else.
    (void)platform::raiseDescriptorLimit();
    platform::ignoreBrokenPipe();
    if (opts.showPid) showPid(opts.mono);

    // Blocked before any worker starts, so that every thread inherits the
    // mask and the signals wait for the main thread below.
    const sigset_t signals = platform::terminationSignals();
    platform::blockSignals(signals);

    static const std::vector<Tunnel> none;
    const std::vector<Tunnel>& tunnels = cfg.Tunnels ? *cfg.Tunnels : none;
    Workers workers(platform::usableCpuCount());
    Service service{workers, opts.mono};
    service.counter = static_cast<int>(tunnels.size());
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        asio::co_spawn(workers.at(i), initTunnel(service, tunnels[i]), rethrowFailure);
    }
    OutputError(false, 0, opts.mono, "Start successfully.");

    platform::waitSignal(signals);
    exitProcess(0);
}

}  // namespace wc
