#include "tunnel/tunnel.hpp"

#include <algorithm>
#include <chrono>

#include "console/reporter.hpp"
#include "tunnel/deadline.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tcp_conn.hpp"
#include "tunnel/tls_conn.hpp"

namespace wc {
namespace {

// The pause after a failed accept, or before an accept for which no spare
// descriptor is left, which leaves the loop to the relays and their closes
// meanwhile: a listener out of descriptors would otherwise fail as fast as
// it can try. It doubles after each failure in a row, and an accept that
// succeeds starts it again from the shortest once the next spare is held.
class AcceptBackoff {
  public:
    std::chrono::milliseconds next() {
        pause_ = pause_ == std::chrono::milliseconds::zero() ? kShortest
                                                             : std::min(pause_ * 2, kLongest);
        return pause_;
    }
    void reset() { pause_ = std::chrono::milliseconds::zero(); }

  private:
    static constexpr std::chrono::milliseconds kShortest{5};
    static constexpr std::chrono::milliseconds kLongest{1000};
    std::chrono::milliseconds pause_{0};
};

// A tunnel that cannot listen at start, reported: counted once.
void tunnelFailed(Service& service) {
    if (service.liveTunnels.fetch_sub(1) == 1) {
        fatal(ExitStatus::CannotStart, "No tunnels were activated.");
    }
}

// True when the warning of `err` is to be dropped: one of a shortage of
// descriptors when the tunnel has told one in the last second.
bool dropped(const Error& err, const TunnelShare& share) {
    return isShortage(err) && !share.shortageWarnings.admit();
}

void acceptFailed(const Error& err, const TunnelShare& share) {
    share.metrics->here().add(Counter::AcceptFailures);
    if (dropped(err, share)) return;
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

// The client's end of an accepted connection, on `loop`: a TLS connection
// when the share has a TLS context.
Result<std::unique_ptr<Conn>> adoptClient(AcceptedSocket sock, EventLoop& loop,
                                          const TunnelShare& share) {
    Result<std::unique_ptr<Conn>> client = adoptTcp(std::move(sock), loop, share.listenAddress);
    if (!client || !share.listenTls) return client;
    return serverTls(std::move(*client), *share.listenTls);
}

// The start of a connection task, on the worker that is to relay it, whose
// loop is `loop`.
Task<void> adoptAndServe(AcceptedSocket sock, std::shared_ptr<const TunnelShare> share,
                         EventLoop& loop, ConnectionGate::Ticket ticket, SpareDescriptor spare) {
    Result<std::unique_ptr<Conn>> client = adoptClient(std::move(sock), loop, *share);
    if (!client) {
        acceptFailed(client.error(), *share);
        co_return;
    }
    co_await handleConn(std::move(*client), std::move(share), Sweep::current(), std::move(ticket),
                        std::move(spare));
}

// The client's address as a host-and-port text, an IPv4 address that came
// through an IPv6 socket written as IPv4: the one its PROXY header named, if
// any, else the socket's peer.
std::string peerAddress(Conn& conn, const std::optional<ClientEnds>& origin) {
    Result<ClientEnds> ends = origin && origin->source.family != ProxyAddress::Family::None
                                  ? Result<ClientEnds>(*origin)
                                  : socketEnds(conn.socket());
    if (!ends || ends->source.family == ProxyAddress::Family::None) return "an unknown address";
    return hostPort(proxyAddressText(ends->source), ends->source.port);
}

// A client's handshake that succeeded after `took`, with what it agreed.
void countHandshake(TunnelMetrics::Slot& counts, const Conn& client,
                    std::chrono::nanoseconds took) {
    counts.add(Counter::Handshakes);
    counts.observe(Span::Handshake, took);
    const auto* tls = dynamic_cast<const TlsConn*>(&client);
    if (!tls) return;
    if (SSL_session_reused(tls->session())) counts.add(Counter::SessionsResumed);
    if (const std::optional<TlsVersion> version = tlsVersion(SSL_version(tls->session())))
        counts.add(*version);
}

// The opening of a client connection, within the tunnel's handshake limit
// as a whole: the PROXY header that a listener with accept-proxy takes before
// anything else, into `origin`, then the TLS handshake of a client that is
// not plain. True when both succeeded. A connection without a valid header
// ends unreported; a failed handshake goes to the tunnel's handshake report,
// if any.
Task<bool> openClient(Conn& client, const TunnelShare& share, Sweep& sweep,
                      std::optional<ClientEnds>& origin) {
    const TCPListen& listen = share.tunnel.Listen;
    if (!listen.acceptProxy() && client.plain()) co_return true;
    const Deadline limit(sweep, std::chrono::seconds(listen.handshakeTimeoutSeconds()), client);
    if (listen.acceptProxy()) {
        Result<ClientEnds> ends = co_await receiveProxyHeader(client.socket());
        if (!ends) {
            share.metrics->here().add(Counter::ProxyHeaderFailures);
            co_return false;
        }
        origin = *ends;
    }
    if (client.plain()) co_return true;
    // Taken first: a client that has gone has no address any more.
    const std::string peer = share.handshakeLog ? peerAddress(client, origin) : std::string();
    EventLoop& loop = client.socket().loop();
    const EventLoop::Clock::time_point began = loop.roundStart();
    Error err = co_await client.handshake();
    TunnelMetrics::Slot& counts = share.metrics->here();
    if (!err) {
        countHandshake(counts, client, loop.roundStart() - began);
        co_return true;
    }
    counts.add(handshakeFailure(err, limit.expired()));
    if (share.handshakeLog) {
        if (limit.expired()) err = makeError("tls: handshake timed out");
        share.handshakeLog->failed(peer, err);
    }
    co_return false;
}

// The report of failed handshakes that the tunnel asks for, if any.
HandshakeLogPtr handshakeLog(const Tunnel& tunnel, EventLoop& loop) {
    if (!tunnel.logHandshakeFailures() || !tunnel.Listen.Certs || tunnel.Listen.Certs->empty())
        return nullptr;
    return HandshakeLog::make(loop, tunnel.Name());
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

Result<ServerContext> listenerContext(const Tunnel& tunnel, Phase phase,
                                      std::shared_ptr<const TicketKeys> previous) {
    TlsReport report;
    Result<ServerContext> ctx = buildServerContext(tunnel, report, std::move(previous));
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

std::shared_ptr<const TunnelShare> buildShare(const Tunnel& tunnel, Phase phase, EventLoop& loop,
                                              const TunnelShare* previous) {
    Result<std::optional<ClientSettings>> backendTls = backendSettings(tunnel, phase);
    if (cannotStart(backendTls.error(), tunnel)) return nullptr;
    auto share = std::make_shared<TunnelShare>();
    share->tunnel = tunnel;
    share->listenAddress = hostPort(tunnel.Listen.Addr, tunnel.Listen.Port);
    share->backendTls = std::move(*backendTls);
    if (tunnel.Listen.Certs && !tunnel.Listen.Certs->empty()) {
        Result<ServerContext> ctx = listenerContext(
            tunnel, phase,
            previous && previous->listenTls ? previous->listenTls->ticketKeys() : nullptr);
        if (cannotStart(ctx.error(), tunnel)) return nullptr;
        share->listenTls.emplace(std::move(*ctx));
    }
    share->handshakeLog = handshakeLog(tunnel, loop);
    share->metrics = previous && previous->tunnel.Name() == tunnel.Name()
                         ? previous->metrics
                         : std::make_shared<TunnelMetrics>();
    return share;
}

Task<Result<std::unique_ptr<Listener>>> openListener(const Tunnel& tunnel) {
    co_return co_await listenTcp(hostPort(tunnel.Listen.Addr, tunnel.Listen.Port));
}

Task<Result<std::unique_ptr<Conn>>> dialBackend(const TunnelShare& share, std::string address,
                                                std::span<const uint8_t> preface) {
    const int32_t timeout = share.tunnel.Connect.Timeout;
    if (share.backendTls)
        co_return co_await dialTls(std::move(address), timeout, *share.backendTls, preface);
    co_return co_await dialTcp(std::move(address), timeout, preface);
}

Task<void> initTunnel(Service& service, Tunnel tunnel,
                      std::function<void(std::shared_ptr<ListeningTunnel>)> listening) {
    // Built once and shared, read-only, by every connection task, as is the
    // record; the backend's warnings wait for the connections. The share
    // keeps the keys; this task's copy, which lives as long as the tunnel
    // listens, needs its addresses alone.
    EventLoop& loop = *EventLoop::current();
    std::shared_ptr<const TunnelShare> share = buildShare(tunnel, Phase::Start, loop);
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
    auto open = std::make_shared<ListeningTunnel>(std::move(*listener), std::move(share), loop);
    listening(open);
    co_await acceptConnections(service, std::move(open));
}

Task<void> acceptConnections(Service& service, std::shared_ptr<ListeningTunnel> tunnel) {
    EventLoop& loop = *EventLoop::current();
    AcceptBackoff backoff;
    SpareDescriptor spare;  // the backend's descriptor of the next connection
    bool accepted = false;  // the last turn took a connection
    for (std::size_t next = 0;; ++next) {
        if (tunnel->gate->full()) tunnel->share->metrics->here().add(Counter::Waiting);
        co_await tunnel->gate->waitForRoom();
        if (tunnel->closed) break;
        // A spare that cannot be had for another reason than a shortage
        // (no /dev/null) is done without.
        if (const std::error_code ec = spare.take()) {
            const Error noSpare = netError("accept", tunnel->share->listenAddress, ec);
            if (isShortage(noSpare)) {
                acceptFailed(noSpare, *tunnel->share);
                co_await loop.sleep(backoff.next());
                continue;
            }
        }
        if (std::exchange(accepted, false)) backoff.reset();
        Result<AcceptedSocket> client = co_await tunnel->listener->accept();
        if (tunnel->closed) break;
        if (!client) {
            acceptFailed(client.error(), *tunnel->share);
            co_await loop.sleep(backoff.next());
            continue;
        }
        accepted = true;
        tunnel->share->metrics->here().add(Counter::Accepted);
        EventLoop& worker = service.workers.loop(next);
        worker.post([sock = std::move(*client), share = tunnel->share, &worker,
                     ticket = tunnel->gate->admit(),
                     spare = std::exchange(spare, SpareDescriptor())]() mutable {
            spawn(adoptAndServe(std::move(sock), std::move(share), worker, std::move(ticket),
                                std::move(spare)));
        });
    }
}

Task<void> handleConn(std::unique_ptr<Conn> client, std::shared_ptr<const TunnelShare> share,
                      Sweep& sweep, ConnectionGate::Ticket ticket, SpareDescriptor spare) {
    std::optional<ClientEnds> origin;
    const bool opened = co_await openClient(*client, *share, sweep, origin);
    if (!opened) {
        client->close();
        co_return;
    }
    const TCPConnect& connect = share->tunnel.Connect;
    if (share->backendTls) reportWarnings(share->backendTls->warnings());
    // PROXY protocol: the header the backend gets before any other byte; a
    // client whose ends cannot be told any longer ends unreported.
    Result<std::vector<uint8_t>> preface = backendPreface(*client, share->tunnel, origin);
    if (!preface) {
        client->close();
        co_return;
    }
    spare.release();
    EventLoop& loop = client->socket().loop();
    const EventLoop::Clock::time_point dialed = loop.roundStart();
    Result<std::unique_ptr<Conn>> backend =
        co_await dialBackend(*share, hostPort(connect.Addr, connect.Port), *preface);
    TunnelMetrics::Slot& counts = share->metrics->here();
    if (!backend) {
        counts.add(dialFailure(backend.error(), share->backendTls.has_value()));
        if (!dropped(backend.error(), *share))
            warnIf(backend.error(), "Failed to dial to backend server: %s.",
                   {share->tunnel.Name()});
        client->close();
        co_return;
    }
    counts.observe(Span::Dial, loop.roundStart() - dialed);
    RelayOptions options{.sweep = &sweep,
                         .idleSeconds = share->tunnel.idleTimeoutSeconds(),
                         .halfClose = share->tunnel.halfClose(),
                         .ticket = std::move(ticket)};
    // The relay holds the counters through the share, handed on rather than
    // shared anew.
    TunnelMetrics* metrics = share->metrics.get();
    options.metrics = TunnelMetricsPtr(std::move(share), metrics);
    pipeAndClose(std::move(client), std::move(*backend), std::move(options));
}

}  // namespace wc
