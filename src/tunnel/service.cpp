#include "tunnel/service.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "console/reporter.hpp"
#include "platform/system.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/reload.hpp"
#include "tunnel/tls_conn.hpp"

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

// A tunnel that cannot listen at start, reported: counted once.
void tunnelFailed(Service& service) {
    if (service.liveTunnels.fetch_sub(1) == 1) {
        fatal(ExitStatus::CannotStart, "No tunnels were activated.");
    }
}

void acceptFailed(const Error& err, const TunnelShare& share) {
    warnIf(err, "Failed to build connect from client: %s.", {share.tunnel.Name()});
}

// An invalid custom text: at start the end of the process, in a reload a
// warning and a failure told already.
Error invalidSettings(Phase phase, const Error& err, const char* tmpl, const Tunnel& tunnel) {
    if (phase == Phase::Start) fatalIf(err, ExitStatus::ConfigUnusable, tmpl, {tunnel.Name()});
    if (warnIf(err, tmpl, {tunnel.Name()})) return makeError("");
    return {};
}

// A failure that keeps a tunnel from listening, unless it was told already.
bool cannotStart(const Error& err, const Tunnel& tunnel) {
    if (err && !err->text.empty()) warnIf(err, "Failed to start tunnel: %s.", {tunnel.Name()});
    return bool(err);
}

// The client's end of an accepted connection, on the loop behind `ex`: a
// TLS connection when the share has a TLS context.
Result<std::unique_ptr<Conn>> adoptClient(AcceptedSocket sock, const asio::any_io_executor& ex,
                                          const TunnelShare& share) {
    const TCPListen& listen = share.tunnel.Listen;
    Result<std::unique_ptr<Conn>> client =
        adoptTcp(std::move(sock), ex, hostPort(listen.Addr, listen.Port));
    if (!client || !share.listenTls) return client;
    return serverTls(std::move(*client), *share.listenTls);
}

// The start of a connection task, on the worker that is to relay it.
asio::awaitable<void> adoptAndServe(AcceptedSocket sock, std::shared_ptr<const TunnelShare> share,
                                    ConnectionCount::Place place) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Result<std::unique_ptr<Conn>> client = adoptClient(std::move(sock), ex, *share);
    if (!client) {
        acceptFailed(client.error(), *share);
        co_return;
    }
    co_await handleConn(std::move(*client), std::move(share), std::move(place));
}

}  // namespace

void reportWarnings(const std::vector<TlsWarning>& warnings) {
    for (const TlsWarning& w : warnings) {
        if (w.number) {
            warnIf(w.err, w.tmpl, {w.text, *w.number});
        } else if (w.err) {
            warnIf(w.err, w.tmpl, {w.text});
        } else {
            warn(w.tmpl, {w.text});
        }
    }
}

Result<ServerContext> listenerContext(const Tunnel& tunnel, Phase phase) {
    TlsReport report;
    Result<ServerContext> ctx = buildServerContext(tunnel, report);
    reportWarnings(report.warnings);
    if (Error told = invalidSettings(phase, report.invalidCustom,
                                     "Tunnel %s listen settings is invalid.", tunnel))
        return *told;
    return ctx;
}

Result<std::optional<ClientSettings>> backendSettings(const Tunnel& tunnel, Phase phase) {
    if (Error told = invalidSettings(phase, checkConnectSettings(tunnel),
                                     "Tunnel %s connect settings is invalid.", tunnel))
        return *told;
    if (!tunnel.Connect.ConnectTLS) return std::optional<ClientSettings>();
    Result<ClientSettings> built = ClientSettings::build(tunnel);
    if (!built) return Result<std::optional<ClientSettings>>::fail(built.error());
    return std::optional<ClientSettings>(std::move(*built));
}

std::shared_ptr<const TunnelShare> buildShare(const Tunnel& tunnel, Phase phase) {
    Result<std::optional<ClientSettings>> backendTls = backendSettings(tunnel, phase);
    if (cannotStart(backendTls.error(), tunnel)) return nullptr;
    auto share = std::make_shared<TunnelShare>();
    share->tunnel = tunnel;
    share->backendTls = std::move(*backendTls);
    if (tunnel.Listen.Certs && !tunnel.Listen.Certs->empty()) {
        Result<ServerContext> ctx = listenerContext(tunnel, phase);
        if (cannotStart(ctx.error(), tunnel)) return nullptr;
        share->listenTls.emplace(std::move(*ctx));
    }
    return share;
}

asio::awaitable<Result<std::unique_ptr<Listener>>> openListener(const Tunnel& tunnel) {
    co_return co_await listenTcp(hostPort(tunnel.Listen.Addr, tunnel.Listen.Port));
}

asio::awaitable<Result<std::unique_ptr<Conn>>> dialBackend(const TunnelShare& share,
                                                           std::string address) {
    const int32_t timeout = share.tunnel.Connect.Timeout;
    if (share.backendTls)
        co_return co_await dialTls(std::move(address), timeout, *share.backendTls);
    co_return co_await dialTcp(std::move(address), timeout);
}

asio::awaitable<void> initTunnel(Service& service, Tunnel tunnel,
                                 std::function<void(std::shared_ptr<ListeningTunnel>)> listening) {
    // Built once and shared, read-only, by every connection task, as is the
    // record; the backend's warnings wait for the connections. The share
    // keeps the keys; this task's copy, which lives as long as the tunnel
    // listens, needs its addresses alone.
    std::shared_ptr<const TunnelShare> share = buildShare(tunnel, Phase::Start);
    wipeSecrets(tunnel);
    if (!share) {
        tunnelFailed(service);
        listening(nullptr);
        co_return;
    }
    Result<std::unique_ptr<Listener>> listener = co_await openListener(tunnel);
    if (warnIf(listener.error(), "Failed to start tunnel: %s.", {tunnel.Name()})) {
        tunnelFailed(service);
        listening(nullptr);
        co_return;
    }
    auto open = std::make_shared<ListeningTunnel>(
        ListeningTunnel{std::move(*listener), std::move(share), false});
    listening(open);
    co_await acceptConnections(service, std::move(open));
}

asio::awaitable<void> acceptConnections(Service& service, std::shared_ptr<ListeningTunnel> tunnel) {
    for (std::size_t next = 0; !tunnel->closed; ++next) {
        asio::io_context& worker = service.workers.loop(next);
        Result<AcceptedSocket> client = co_await tunnel->listener->accept();
        if (tunnel->closed) break;
        if (!client) {
            acceptFailed(client.error(), *tunnel->share);
            continue;
        }
        asio::co_spawn(worker,
                       adoptAndServe(std::move(*client), tunnel->share, service.connections.take()),
                       rethrowFailure);
    }
}

asio::awaitable<void> handleConn(std::unique_ptr<Conn> client,
                                 std::shared_ptr<const TunnelShare> share,
                                 ConnectionCount::Place place) {
    const TCPConnect& connect = share->tunnel.Connect;
    if (share->backendTls) reportWarnings(share->backendTls->warnings());
    Result<std::unique_ptr<Conn>> backend =
        co_await dialBackend(*share, hostPort(connect.Addr, connect.Port));
    if (!backend) {
        warnIf(backend.error(), "Failed to dial to backend server: %s.", {share->tunnel.Name()});
        client->close();
        co_return;
    }
    pipeAndClose(std::move(client), std::move(*backend), std::move(place));
}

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
    sigset_t signals = platform::terminationSignals();
    sigaddset(&signals, SIGHUP);
    platform::blockSignals(signals);

    static const std::vector<Tunnel> none;
    const std::vector<Tunnel>& tunnels = cfg.Tunnels ? *cfg.Tunnels : none;
    Workers workers(platform::usableCpuCount());
    Service service{workers, {}, {}};
    service.liveTunnels = static_cast<int>(tunnels.size());
    TunnelSet running(service);
    running.start(tunnels);
    succeed("Start successfully.");
    superviseTunnels(running, service, signals, settings.reload);
}

}  // namespace wc
