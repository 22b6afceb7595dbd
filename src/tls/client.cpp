#include "tls/client.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include "console/reporter.hpp"
#include "tls/context.hpp"
#include "tls/custom.hpp"
#include "tls/keypair.hpp"

namespace wc {
namespace {

bool isIpAddress(const std::string& name) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

Error setVerifiedName(SSL_CTX* ctx, const std::string& name) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const int ok = isIpAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                     : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    if (ok != 1) return makeError(takeOsslError("cannot set the server name to verify"));
    return {};
}

}  // namespace

Result<ClientSettings> ClientSettings::build(const Tunnel& tunnel) {
    const TCPConnect& connect = tunnel.Connect;
    ClientSettings s;
    s.serverName_ = connect.ServerName.empty() ? connect.Addr : connect.ServerName;
    const bool skip = connect.ServerVerify == "skip";
    s.ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!s.ctx_) return ErrorInfo{takeOsslError("cannot create the TLS context")};
    SSL_CTX* ctx = s.ctx_.get();

    std::vector<KeyPair> pairs;
    const auto& entries = connect.Certs.value_or(std::vector<CertKeyPair>{});
    for (size_t i = 0; i < entries.size(); ++i) {
        auto kp = X509KeyPair(entries[i].CertPem, entries[i].KeyPem, entries[i].Passphrase);
        if (kp) {
            pairs.push_back(std::move(*kp));
        } else {
            s.warnings_.push_back({"Failed to load client certificate and private key: %s - %d.",
                                   tunnel.Name(), static_cast<int>(i), kp.error()});
        }
    }

    const std::vector<CertItem>& caItems = connect.CADatas.value_or(std::vector<CertItem>{});
    if (!skip && connect.CACerts && !connect.CACerts->empty()) {
        std::vector<std::string> failed;
        CaPool pool = buildCaPool(caItems, failed);
        for (std::string& name : failed) {
            s.warnings_.push_back(
                {"Falied to load CA certificate file: %s.", std::move(name), {}, {}});
        }
        if (!pool.store) return ErrorInfo{takeOsslError("cannot create the root CA pool")};
        SSL_CTX_set_cert_store(ctx, pool.store.release());
    } else if (!skip) {
        SSL_CTX_set_default_verify_paths(ctx);
    }

    PeerPolicy policy;
    if (!skip) {
        policy.verifyChain = true;
        policy.nameMissing = s.serverName_.empty();
        policy.pin = connect.ServerVerify == "cert";
        if (policy.pin) {
            policy.pinned = pinnedBlocks(caItems);
            policy.refusal = "Failed to verify server certificate";
        }
        if (!s.serverName_.empty()) {
            if (Error err = setVerifiedName(ctx, s.serverName_))
                return Result<ClientSettings>::fail(err);
        }
    }
    SSL_CTX_set_verify(ctx, skip ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

    // Entries before an invalid one stay applied, and the dial goes ahead.
    TlsSettings settings;
    if (Error err = applyCustom(connect.Custom, settings)) {
        s.warnings_.push_back({"Tunnel %s connect settings is invalid.", tunnel.Name(), {}, err});
    }

    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (Error err =
            completeContext(ctx, std::move(policy), std::move(pairs), settings, TlsSide::Client))
        return Result<ClientSettings>::fail(err);
    return s;
}

void ClientSettings::printWarnings() const {
    for (const Warning& w : warnings_) {
        if (w.position) {
            warnIf(w.err, w.tmpl, {w.text, *w.position});
        } else if (w.err) {
            warnIf(w.err, w.tmpl, {w.text});
        } else {
            warn(w.tmpl, {w.text});
        }
    }
}

Result<SslPtr> ClientSettings::newSession(int fd) const {
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        return ErrorInfo{takeOsslError("cannot create the TLS connection")};
    }
    if (!serverName_.empty() && !isIpAddress(serverName_) &&
        SSL_set_tlsext_host_name(ssl.get(), serverName_.c_str()) != 1) {
        return ErrorInfo{takeOsslError("cannot set the server name")};
    }
    SSL_set_connect_state(ssl.get());
    return ssl;
}

}  // namespace wc
