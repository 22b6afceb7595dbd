#include "tls/client.hpp"

#include <sys/socket.h>

#include "event/workers.hpp"
#include "tls/custom.hpp"

namespace wc {

Result<ClientSettings> ClientSettings::build(const Tunnel& tunnel) {
    const TCPConnect& connect = tunnel.Connect;
    ClientSettings s;
    s.serverName_ = connect.ServerName.empty() ? connect.Addr : connect.ServerName;
    const bool skip = connect.ServerVerify == "skip";
    const bool pin = !skip && connect.ServerVerify == "cert";
    // A `ca` list, even one whose files gave no text, is the whole pool.
    const bool pool = connect.CACerts && !connect.CACerts->empty();
    const SideSpec spec{
        .side = TlsSide::Client,
        .tunnel = tunnel.Name(),
        .pairs = itemsOf(connect.Certs),
        .pairFailed = "Failed to load client certificate and private key: %s - %d.",
        .pairsByPosition = true,
        .noPair = {},
        .caItems = itemsOf(connect.CADatas),
        .trust = skip   ? Trust::None
                 : pool ? Trust::Pool
                        : Trust::SystemRoots,
        .poolFailed = "cannot create the root CA pool",
        .crlItems = skip ? std::span<const CertItem>() : itemsOf(connect.CRLDatas),
        .verifyMode = skip ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
        .verifyChain = !skip,
        .peerName = skip ? std::string() : s.serverName_,
        .nameMissing = !skip && s.serverName_.empty(),
        .pin = pin,
        .refusal = "Failed to verify server certificate",
        .custom = connect.Custom,
        .resumable = false,
        .sessionContext = {},
    };
    TlsReport report;
    Result<TlsContexts> ctxs = buildContext(spec, report);
    if (!ctxs) return Result<ClientSettings>::fail(ctxs.error());
    s.ctxs_.emplace(std::move(*ctxs));
    if (connect.resumeSessions()) {
        for (const SslCtxPtr& ctx : s.ctxs_->all())
            keepSessionsInCaches(ctx.get());
        for (std::size_t i = 0; i < Workers::running(); ++i)
            s.caches_.emplace_back(!skip);
    }
    s.warnings_ = std::move(report.warnings);
    // Entries before an invalid one stay applied, and the dial goes ahead.
    if (report.invalidCustom) {
        s.warnings_.push_back(
            {"Tunnel %s connect settings is invalid.", spec.tunnel, {}, report.invalidCustom});
    }
    return s;
}

namespace {

// The backend's address as connected, and the server name: the sessions of
// one backend are no use to another behind the same host name.
std::string sessionKey(int fd, const std::string& serverName) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) len = 0;
    std::string key(reinterpret_cast<const char*>(&peer), len);
    key.push_back('\0');
    return key + serverName;
}

}  // namespace

Result<SslPtr> ClientSettings::newSession(int fd) const {
    Result<SslPtr> ssl = makeSession(ctxs_->current(), fd, TlsSide::Client, serverName_);
    const std::size_t worker = Workers::current();
    if (!ssl || worker >= caches_.size()) return ssl;
    if (Error err = tieToCache(ssl->get(), caches_[worker], sessionKey(fd, serverName_)))
        return *err;
    return ssl;
}

void ClientSettings::handshakeFailed(const SSL* ssl) const {
    dropTiedSession(ssl);
}

Error checkConnectSettings(const Tunnel& tunnel) {
    if (!tunnel.Connect.ConnectTLS) return {};
    TlsSettings scratch;
    return applyCustom(tunnel.Connect.Custom, scratch);
}

}  // namespace wc
