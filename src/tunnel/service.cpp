#include "tunnel/service.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "console/reporter.hpp"
#include "platform/system.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tls_conn.hpp"

namespace wc {
namespace {

constexpr int kHousekeepingSeconds = 5;
constexpr std::size_t kKeptFreeBytes = 16 << 20;

void showPid() {
    const Args pid = {static_cast<int64_t>(::getpid())};
    writeAll(STDOUT_FILENO,
             fillTemplate(monochrome()
                              ? "\nWireCloak PID: %d\n"
                              : "\n\033[38;5;27;1mWireCloak PID: \033[0m\033[38;5;13m%d\033[0m\n",
                          pid));
}

// The tunnel cannot serve: reported, and counted once.
void tunnelFailed(Service& service, const Tunnel& tunnel, const Error& err) {
    warnIf(err, "Failed to start tunnel: %s.", {tunnel.Name()});
    if (service.liveTunnels.fetch_sub(1) == 1) {
        fatal(ExitStatus::CannotStart, "No tunnels were activated.");
    }
}

void acceptFailed(const Error& err, const TunnelShare& share) {
    warnIf(err, "Failed to build connect from client: %s.", {share.tunnel.Name()});
}

// The start of a connection task, on the worker that is to relay it. The
// listener lives as long as its tunnel task, which never ends once it
// accepts.
asio::awaitable<void> adoptAndServe(Listener& listener, AcceptedSocket sock,
                                    std::shared_ptr<const TunnelShare> share) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Result<std::unique_ptr<Conn>> client = listener.adopt(std::move(sock), ex);
    if (!client) {
        acceptFailed(client.error(), *share);
        co_return;
    }
    // PROXY protocol: a listener with accept-proxy takes the client's header
    // before anything else; a connection without a valid one ends unreported.
    std::optional<ClientEnds> origin;
    if (share->tunnel.Listen.acceptProxy()) {
        Result<ClientEnds> ends = co_await receiveProxyHeader(
            (*client)->socket(), share->tunnel.Listen.handshakeTimeoutSeconds());
        if (!ends) {
            (*client)->close();
            co_return;
        }
        origin = *ends;
    }
    co_await handleConn(std::move(*client), std::move(share), origin);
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

Result<ServerContext> listenerContext(const Tunnel& tunnel) {
    TlsReport report;
    Result<ServerContext> ctx = buildServerContext(tunnel, report);
    reportWarnings(report.warnings);
    fatalIf(report.invalidCustom, ExitStatus::ConfigUnusable,
            "Tunnel %s listen settings is invalid.", {tunnel.Name()});
    return ctx;
}

Result<std::optional<ClientSettings>> backendSettings(const Tunnel& tunnel) {
    fatalIf(checkConnectSettings(tunnel), ExitStatus::ConfigUnusable,
            "Tunnel %s connect settings is invalid.", {tunnel.Name()});
    if (!tunnel.Connect.ConnectTLS) return std::optional<ClientSettings>();
    Result<ClientSettings> built = ClientSettings::build(tunnel);
    if (!built) return Result<std::optional<ClientSettings>>::fail(built.error());
    return std::optional<ClientSettings>(std::move(*built));
}

asio::awaitable<Result<std::unique_ptr<Listener>>> openListener(const Tunnel& tunnel,
                                                                std::string address) {
    if (!tunnel.Listen.Certs || tunnel.Listen.Certs->empty()) {
        co_return co_await listenTcp(std::move(address));
    }
    Result<ServerContext> ctx = listenerContext(tunnel);
    if (!ctx) co_return *ctx.error();
    co_return co_await listenTls(std::move(address), std::move(*ctx));
}

asio::awaitable<Result<std::unique_ptr<Conn>>> dialBackend(const TunnelShare& share,
                                                           std::string address,
                                                           std::span<const uint8_t> preface) {
    const int32_t timeout = share.tunnel.Connect.Timeout;
    if (share.backendTls)
        co_return co_await dialTls(std::move(address), timeout, *share.backendTls, preface);
    co_return co_await dialTcp(std::move(address), timeout, preface);
}

asio::awaitable<void> initTunnel(Service& service, Tunnel tunnel) {
    const std::string address = hostPort(tunnel.Listen.Addr, tunnel.Listen.Port);
    // Built once and shared, read-only, by every connection task, as is the
    // record; their warnings wait for the connections.
    Result<std::optional<ClientSettings>> backendTls = backendSettings(tunnel);
    if (!backendTls) {
        tunnelFailed(service, tunnel, backendTls.error());
        co_return;
    }
    Result<std::unique_ptr<Listener>> listener = co_await openListener(tunnel, address);
    if (!listener) {
        tunnelFailed(service, tunnel, listener.error());
        co_return;
    }

    const auto share =
        std::make_shared<const TunnelShare>(TunnelShare{std::move(tunnel), std::move(*backendTls)});
    for (std::size_t next = 0;; ++next) {
        asio::io_context& worker = service.workers.loop(next);
        Result<AcceptedSocket> client = co_await (*listener)->accept();
        if (!client) {
            acceptFailed(client.error(), *share);
            continue;
        }
        asio::co_spawn(worker, adoptAndServe(**listener, std::move(*client), share),
                       rethrowFailure);
    }
}

asio::awaitable<void> handleConn(std::unique_ptr<Conn> client,
                                 std::shared_ptr<const TunnelShare> share,
                                 std::optional<ClientEnds> origin) {
    const TCPConnect& connect = share->tunnel.Connect;
    if (share->backendTls) reportWarnings(share->backendTls->warnings());
    // PROXY protocol: the header the backend gets before any other byte; a
    // client that cannot be described (its TLS handshake failed) ends
    // unreported.
    Result<std::vector<uint8_t>> preface = co_await backendPreface(*client, share->tunnel, origin);
    if (!preface) {
        client->close();
        co_return;
    }
    Result<std::unique_ptr<Conn>> backend =
        co_await dialBackend(*share, hostPort(connect.Addr, connect.Port), *preface);
    if (!backend) {
        warnIf(backend.error(), "Failed to dial to backend server: %s.", {share->tunnel.Name()});
        client->close();
        co_return;
    }
    pipeAndClose(std::move(client), std::move(*backend));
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
    // mask and the signals wait for the main thread below.
    const sigset_t signals = platform::terminationSignals();
    platform::blockSignals(signals);

    static const std::vector<Tunnel> none;
    const std::vector<Tunnel>& tunnels = cfg.Tunnels ? *cfg.Tunnels : none;
    Workers workers(platform::usableCpuCount());
    Service service{workers};
    service.liveTunnels = static_cast<int>(tunnels.size());
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        asio::co_spawn(workers.loop(i), initTunnel(service, tunnels[i]), rethrowFailure);
    }
    succeed("Start successfully.");

    // Between signals the main thread gives back what ended connections
    // left free, a few seconds after a burst of them.
    while (platform::waitSignalFor(signals, kHousekeepingSeconds) == 0)
        platform::returnFreeMemory(kKeptFreeBytes);
    exitProcess(ExitStatus::Success);
}

}  // namespace wc
