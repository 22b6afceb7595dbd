#include "tls/server.hpp"

#include "common/text.hpp"
#include "console/reporter.hpp"
#include "tls/context.hpp"
#include "tls/custom.hpp"
#include "tls/keypair.hpp"

namespace wc {
namespace {

// The client-certificate modes.
enum class ClientCertMode { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

// By the lower-cased `client-auth` text, not trimmed; anything else is None.
ClientCertMode clientCertMode(std::string_view clientAuth) {
    const std::string mode = toLowerAscii(clientAuth);
    if (mode == "request") return ClientCertMode::Request;
    if (mode == "any") return ClientCertMode::RequireAny;
    if (mode == "optional") return ClientCertMode::VerifyIfGiven;
    if (mode == "required") return ClientCertMode::RequireAndVerify;
    return ClientCertMode::None;
}

int verifyMode(ClientCertMode mode, bool pin) {
    switch (mode) {
        case ClientCertMode::None:
            return SSL_VERIFY_NONE;
        case ClientCertMode::Request:
        case ClientCertMode::VerifyIfGiven:
            // The pinning check refuses a client that presents nothing.
            return SSL_VERIFY_PEER | (pin ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
        case ClientCertMode::RequireAny:
        case ClientCertMode::RequireAndVerify:
            return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    return SSL_VERIFY_NONE;
}

std::vector<KeyPair> loadServerPairs(const TCPListen& listen) {
    std::vector<KeyPair> pairs;
    for (const CertKeyPair& entry : listen.Certs.value_or(std::vector<CertKeyPair>{})) {
        auto kp = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
        if (warnIf(kp.error(), "Failed to load server certificate: %s.", {entry.CertFile})) {
            continue;
        }
        pairs.push_back(std::move(*kp));
    }
    return pairs;
}

Error setClientPool(SSL_CTX* ctx, const std::vector<CertItem>& items) {
    std::vector<std::string> failed;
    CaPool pool = buildCaPool(items, failed);
    for (const std::string& name : failed) {
        warn("Falied to load CA certificate file: %s.", {name});
    }
    if (!pool.store) return makeError(takeOsslError("cannot create the client CA pool"));
    for (const X509Ptr& cert : pool.certs)
        SSL_CTX_add_client_CA(ctx, cert.get());
    SSL_CTX_set_cert_store(ctx, pool.store.release());
    return {};
}

}  // namespace

Result<SslPtr> ServerContext::newSession(int fd) const {
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        return ErrorInfo{takeOsslError("cannot create the TLS connection")};
    }
    SSL_set_accept_state(ssl.get());
    return ssl;
}

void checkConnectSettings(const Tunnel& tunnel) {
    if (!tunnel.Connect.ConnectTLS) return;
    TlsSettings scratch;
    fatalIf(applyCustom(tunnel.Connect.Custom, scratch), ExitStatus::ConfigUnusable,
            "Tunnel %s connect settings is invalid.", {tunnel.Name()});
}

Result<ServerContext> buildServerContext(const Tunnel& tunnel) {
    const TCPListen& listen = tunnel.Listen;
    std::vector<KeyPair> pairs = loadServerPairs(listen);
    const ClientCertMode mode = clientCertMode(listen.ClientAuth);

    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return ErrorInfo{takeOsslError("cannot create the TLS context")};
    PeerPolicy policy;
    policy.verifyChain =
        mode == ClientCertMode::VerifyIfGiven || mode == ClientCertMode::RequireAndVerify;
    const std::vector<CertItem>& caItems = listen.CADatas.value_or(std::vector<CertItem>{});
    if (!caItems.empty()) {
        if (Error err = setClientPool(ctx.get(), caItems)) return Result<ServerContext>::fail(err);
    } else if (policy.verifyChain) {
        // The system's roots are read only for a listener that verifies
        // with them: the whole bundle takes time and memory.
        SSL_CTX_set_default_verify_paths(ctx.get());
    }
    policy.pin = listen.ClientVerify == "cert";
    if (policy.pin) {
        policy.pinned = pinnedBlocks(caItems);
        policy.refusal = "Failed to verify client certificate";
    }
    SSL_CTX_set_verify(ctx.get(), verifyMode(mode, policy.pin), nullptr);

    TlsSettings settings;
    fatalIf(applyCustom(listen.Custom, settings), ExitStatus::ConfigUnusable,
            "Tunnel %s listen settings is invalid.", {tunnel.Name()});
    if (pairs.empty()) return ErrorInfo{"no server certificate could be loaded"};

    static const unsigned char kSessionContext[] = "wirecloak listener";
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
    // Sessions resume from tickets only: a server-side cache would keep up to
    // thousands of sessions in memory and take a lock shared by every worker
    // on each handshake. One ticket per handshake is all a client needs.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 1);
    if (Error err = completeContext(ctx.get(), std::move(policy), std::move(pairs), settings,
                                    TlsSide::Server))
        return Result<ServerContext>::fail(err);
    return ServerContext(std::move(ctx));
}

}  // namespace wc
