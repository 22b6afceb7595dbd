#include "tls/context.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "tls/keypair.hpp"
#include "tls/library.hpp"
#include "tls/pem.hpp"

namespace wc {
namespace {

// How a context judges the certificates its peer presents: it runs whenever
// the peer presents certificates; the verification mode of the context
// (SSL_CTX_set_verify) decides whether a peer must present any.
struct PeerPolicy {
    bool verifyChain = false;  // the library's verification: chain to the pool, and the name
    bool nameMissing = false;  // verification wanted, but there is no name to verify
    bool pin = false;          // then the pinning check against `pinned`
    std::vector<std::string> pinned;
    std::string refusal;  // the pinning check's error text
};

// The bytes of every PEM block, of any type, of every item's text, in order:
// what the pinning check compares presented certificates with.
std::vector<std::string> pinnedBlocks(std::span<const CertItem> items) {
    std::vector<std::string> pinned;
    for (const CertItem& item : items) {
        for (PemBlock& block : pemBlocks(item.CertPem))
            pinned.push_back(std::move(block.bytes));
    }
    return pinned;
}

std::string derOf(X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len < 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

// True when a presented certificate (in the order sent) equals one of the
// pinned blocks byte for byte and the peer has shown it holds the chain up
// to it: the first is the one whose key the handshake proves; any later one
// counts only where each certificate before it is signed by the next. A
// certificate is public, so one merely sent along proves nothing, and a peer
// could otherwise pass by adding a pinned CA's certificate to a chain of its
// own making.
bool anyPinned(STACK_OF(X509) * presented, const std::vector<std::string>& blocks) {
    for (int i = 0; i < sk_X509_num(presented); ++i) {
        X509* cert = sk_X509_value(presented, i);
        if (i > 0) {
            EVP_PKEY* signer = X509_get0_pubkey(cert);
            if (!signer || X509_verify(sk_X509_value(presented, i - 1), signer) != 1) {
                ERR_clear_error();
                return false;
            }
        }
        const std::string der = derOf(cert);
        for (const std::string& block : blocks) {
            if (der == block) return true;
        }
    }
    return false;
}

// Replaces the library's certificate verification for the context's peers.
int verifyPeer(X509_STORE_CTX* sctx, void* arg) {
    const auto* policy = static_cast<const PeerPolicy*>(arg);
    if (policy->verifyChain && X509_verify_cert(sctx) <= 0) return 0;
    if (policy->nameMissing) {
        X509_STORE_CTX_set_error(sctx, X509_V_ERR_HOSTNAME_MISMATCH);
        return 0;
    }
    if (policy->pin) {
        if (!anyPinned(X509_STORE_CTX_get0_untrusted(sctx), policy->pinned)) {
            X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
    }
    return 1;
}

struct KeyPairs {
    std::vector<KeyPair> pairs;
    TlsSide side;
};

struct X509StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// The certificates after the first, borrowed from the pair; none for a pair
// of one certificate, so that no connection keeps a copy of an empty chain.
X509StackPtr intermediates(const KeyPair& kp) {
    if (kp.chain.size() < 2) return nullptr;
    X509StackPtr chain(sk_X509_new_null());
    for (size_t i = 1; chain && i < kp.chain.size(); ++i)
        sk_X509_push(chain.get(), kp.chain[i].get());
    return chain;
}

bool fits(SSL* ssl, const KeyPair& kp, int needed) {
    const int flags = SSL_check_chain(ssl, kp.leaf(), kp.key.get(), intermediates(kp).get());
    return (flags & needed) == needed;
}

// The authentication a TLS 1.2 cipher suite needs for a key of this type.
int authNid(const EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_RSA_PSS:
            return NID_auth_rsa;
        case EVP_PKEY_DSA:
            return NID_auth_dss;
        default:
            return NID_auth_ecdsa;  // EC and the Edwards curves
    }
}

// Below TLS 1.3 the key also decides the cipher suite: the client has to
// offer one that this side has and that the key can sign for.
bool suiteFor(SSL* ssl, const KeyPair& kp) {
    if (SSL_version(ssl) >= TLS1_3_VERSION) return true;
    const int auth = authNid(kp.key.get());
    STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl);
    STACK_OF(SSL_CIPHER)* ours = SSL_get_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(offered, i);
        if (SSL_CIPHER_get_auth_nid(c) != auth) continue;
        for (int j = 0; j < sk_SSL_CIPHER_num(ours); ++j) {
            if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(ours, j)) == SSL_CIPHER_get_id(c)) {
                return true;
            }
        }
    }
    return false;
}

const KeyPair* choose(SSL* ssl, const KeyPairs& kps) {
    if (kps.side == TlsSide::Client) {
        for (const KeyPair& kp : kps.pairs) {
            if (fits(ssl, kp, CERT_PKEY_VALID | CERT_PKEY_ISSUER_NAME)) return &kp;
        }
        return nullptr;
    }
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    for (const KeyPair& kp : kps.pairs) {
        const bool named = !name || X509_check_host(kp.leaf(), name, 0, 0, nullptr) == 1;
        if (named && fits(ssl, kp, CERT_PKEY_VALID) && suiteFor(ssl, kp)) return &kp;
    }
    return &kps.pairs.front();
}

// Certificate callback: sets the connection's own key pair.
int useKeyPair(SSL* ssl, void* arg) {
    const KeyPair* kp = choose(ssl, *static_cast<const KeyPairs*>(arg));
    SSL_certs_clear(ssl);
    int ok = 1;
    if (kp) ok = SSL_use_cert_and_key(ssl, kp->leaf(), kp->key.get(), intermediates(*kp).get(), 1);
    ERR_clear_error();
    return ok == 1 ? 1 : 0;
}

// Our key pairs that decode in the library context, in order; a warning for
// each that does not.
std::vector<KeyPair> decodePairs(const SideSpec& spec, OSSL_LIB_CTX* library,
                                 std::vector<TlsWarning>& warnings) {
    std::vector<KeyPair> pairs;
    for (size_t i = 0; i < spec.pairs.size(); ++i) {
        const CertKeyPair& entry = spec.pairs[i];
        Result<KeyPair> kp = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase, library);
        if (kp) {
            pairs.push_back(std::move(*kp));
        } else if (spec.pairsByPosition) {
            warnings.push_back({spec.pairFailed, spec.tunnel, static_cast<int>(i), kp.error()});
        } else {
            warnings.push_back({spec.pairFailed, entry.CertFile, {}, kp.error()});
        }
    }
    return pairs;
}

Error addCrls(X509_STORE* store, std::span<const CertItem> crlItems, OSSL_LIB_CTX* library) {
    for (const CertItem& item : crlItems) {
        for (const X509CrlPtr& crl : crlsOf(item.CertPem, library)) {
            if (X509_STORE_add_crl(store, crl.get()) != 1)
                return makeError(takeOsslError("cannot add the CRLs"));
        }
    }
    return {};
}

// Sets what the peer's chain is verified against, and the CRLs. A pool is
// built even when it stays empty, its certificates and the CRLs made in the
// library context; a server names its CAs in its certificate request.
Error setTrust(SSL_CTX* ctx, const SideSpec& spec, OSSL_LIB_CTX* library,
               std::vector<TlsWarning>& warnings) {
    if (spec.trust == Trust::SystemRoots) {
        // Read only by a context that verifies with them: the whole bundle
        // takes time and memory.
        SSL_CTX_set_default_verify_paths(ctx);
        return addCrls(SSL_CTX_get_cert_store(ctx), spec.crlItems, library);
    }
    if (spec.trust == Trust::None) return {};
    X509StorePtr store(X509_STORE_new());
    // Every certificate of the pool is a trust anchor, a leaf or an
    // intermediate as much as a self-signed root.
    if (store) X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    for (const CertItem& item : spec.caItems) {
        bool added = false;
        for (const X509Ptr& cert : caCertificates(item.CertPem, library)) {
            if (!store || X509_STORE_add_cert(store.get(), cert.get()) != 1) continue;
            if (spec.side == TlsSide::Server) SSL_CTX_add_client_CA(ctx, cert.get());
            added = true;
        }
        if (!added)
            warnings.push_back({"Falied to load CA certificate file: %s.", item.CertFile, {}, {}});
    }
    ERR_clear_error();
    if (!store) return makeError(std::string(spec.poolFailed));
    SSL_CTX_set_cert_store(ctx, store.release());
    return addCrls(SSL_CTX_get_cert_store(ctx), spec.crlItems, library);
}

// Only the leaf's issuer must have a CRL: one for every CA up to the root
// would be a list that few operators keep, and without it every peer fails.
int passMissingCaCrl(int ok, X509_STORE_CTX* sctx) {
    if (ok || X509_STORE_CTX_get_error(sctx) != X509_V_ERR_UNABLE_TO_GET_CRL ||
        X509_STORE_CTX_get_error_depth(sctx) == 0)
        return ok;
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
}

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

// No context keeps a session cache. A resumable one lets its clients resume
// from tickets only: a server-side cache would keep up to thousands of
// sessions in memory and take a lock shared by every worker on each
// handshake. One ticket per handshake is all a client needs.
void setSessions(SSL_CTX* ctx, bool resumable, std::string_view sessionContext) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (!resumable) return;
    if (sessionContext.empty()) sessionContext = "wirecloak listener";
    SSL_CTX_set_session_id_context(ctx,
                                   reinterpret_cast<const unsigned char*>(sessionContext.data()),
                                   static_cast<unsigned int>(sessionContext.size()));
    SSL_CTX_set_num_tickets(ctx, 1);
}

// Gives a server context its one key pair. Every connection copies the chain
// that a key pair holds in the context, while the context's extra
// certificates, sent in its place when the pair has none, stay with the
// context alone: the intermediates go there, after the library has checked
// them with the pair.
Error holdKeyPair(SSL_CTX* ctx, const KeyPair& kp) {
    if (SSL_CTX_use_cert_and_key(ctx, kp.leaf(), kp.key.get(), intermediates(kp).get(), 1) != 1)
        return makeError(takeOsslError("cannot use the key pair"));
    SSL_CTX_clear_chain_certs(ctx);
    for (size_t i = 1; i < kp.chain.size(); ++i) {
        X509* cert = kp.chain[i].get();
        X509_up_ref(cert);
        if (SSL_CTX_add_extra_chain_cert(ctx, cert) != 1) {
            X509_free(cert);
            return makeError(takeOsslError("cannot use the key pair"));
        }
    }
    return {};
}

using SharedPolicy = std::shared_ptr<const PeerPolicy>;

const PeerPolicy* policyOf(const SSL* ssl) {
    const auto* held = attachedTo<SharedPolicy>(SSL_get_SSL_CTX(ssl));
    return held ? held->get() : nullptr;
}

// Hands the context the peer policy, which its copies share, our key pairs,
// the custom settings and the modes the engine relies on; the context keeps
// what it is given.
Error completeContext(SSL_CTX* ctx, const SharedPolicy& policy, std::vector<KeyPair> pairs,
                      const TlsSettings& settings, TlsSide side) {
    if (!attachToContext(ctx, std::make_unique<SharedPolicy>(policy)))
        return makeError(takeOsslError("cannot keep the peer verification"));
    SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, const_cast<PeerPolicy*>(policy.get()));
    if (side == TlsSide::Server && pairs.size() == 1) {
        // Nothing to choose: the context holds the pair, and no handshake
        // pays for a choice.
        if (Error err = holdKeyPair(ctx, pairs.front())) return err;
    } else if (!pairs.empty()) {
        auto* own =
            attachToContext(ctx, std::make_unique<KeyPairs>(KeyPairs{std::move(pairs), side}));
        if (!own) return makeError(takeOsslError("cannot keep the key pairs"));
        SSL_CTX_set_cert_cb(ctx, useKeyPair, own);
    }
    // The chain sent is the pair's own, never one completed from a store.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_NO_AUTO_CHAIN);
    Error err = applyTlsSettings(ctx, settings, side);
    ERR_clear_error();  // what the library queued without failing
    return err;
}

Result<SslCtxPtr> newContext(const SideSpec& spec, OSSL_LIB_CTX* library) {
    SslCtxPtr ctx(
        SSL_CTX_new_ex(library, nullptr,
                       spec.side == TlsSide::Server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return ErrorInfo{takeOsslError("cannot create the TLS context")};
    return ctx;
}

// Everything of a context but its trust store.
Error setUp(SSL_CTX* ctx, const SideSpec& spec, const SharedPolicy& policy,
            std::vector<KeyPair> pairs, const TlsSettings& settings) {
    if (!spec.crlItems.empty()) {
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx),
                                    X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    if (!spec.peerName.empty()) {
        if (Error err = setVerifiedName(ctx, spec.peerName)) return err;
    }
    SSL_CTX_set_verify(ctx, spec.verifyMode, spec.crlItems.empty() ? nullptr : passMissingCaCrl);
    setSessions(ctx, spec.resumable, spec.sessionContext);
    return completeContext(ctx, policy, std::move(pairs), settings, spec.side);
}

// The copy for library context `index` after the first: the key pairs and
// the pool decoded there again. The system's roots, which would cost most
// of a megabyte once per worker, are the first one's.
Result<SslCtxPtr> copyContext(const SideSpec& spec, std::size_t index, SSL_CTX* first,
                              std::size_t pairCount, const SharedPolicy& policy,
                              const TlsSettings& settings) {
    OSSL_LIB_CTX* library = libraryContext(index);
    std::vector<TlsWarning> again;  // reported by the first copy
    std::vector<KeyPair> pairs = decodePairs(spec, library, again);
    if (pairs.size() != pairCount) return ErrorInfo{"cannot decode the key pairs again"};
    Result<SslCtxPtr> ctx = newContext(spec, library);
    if (!ctx) return ctx;
    Error err;
    if (spec.trust == Trust::SystemRoots) {
        SSL_CTX_set1_cert_store(ctx->get(), SSL_CTX_get_cert_store(first));
    } else {
        err = setTrust(ctx->get(), spec, library, again);
    }
    if (!err) err = setUp(ctx->get(), spec, policy, std::move(pairs), settings);
    if (err) return Result<SslCtxPtr>::fail(err);
    return ctx;
}

}  // namespace

SSL_CTX* TlsContexts::current() const {
    const std::size_t copy = currentCopy();
    return copies_[copy < copies_.size() ? copy : 0].get();
}

Result<TlsContexts> buildContext(const SideSpec& spec, TlsReport& report) {
    OSSL_LIB_CTX* const library = libraryContext(0);
    std::vector<KeyPair> pairs = decodePairs(spec, library, report.warnings);
    Result<SslCtxPtr> first = newContext(spec, library);
    if (!first) return Result<TlsContexts>::fail(first.error());
    if (Error err = setTrust(first->get(), spec, library, report.warnings))
        return Result<TlsContexts>::fail(err);
    TlsSettings settings;
    report.invalidCustom = applyCustom(spec.custom, settings);
    if (pairs.empty() && !spec.noPair.empty()) return ErrorInfo{std::string(spec.noPair)};
    const auto policy = std::make_shared<const PeerPolicy>(
        PeerPolicy{spec.verifyChain, spec.nameMissing, spec.pin,
                   spec.pin ? pinnedBlocks(spec.caItems) : std::vector<std::string>(),
                   std::string(spec.refusal)});
    std::vector<SslCtxPtr> copies;
    const std::size_t pairCount = pairs.size();
    if (Error err = setUp(first->get(), spec, policy, std::move(pairs), settings))
        return Result<TlsContexts>::fail(err);
    copies.push_back(std::move(*first));
    for (std::size_t i = 1; i < libraryCopies(); ++i) {
        Result<SslCtxPtr> copy =
            copyContext(spec, i, copies.front().get(), pairCount, policy, settings);
        if (!copy) return Result<TlsContexts>::fail(copy.error());
        copies.push_back(std::move(*copy));
    }
    return TlsContexts(std::move(copies));
}

Result<SslPtr> makeSession(SSL_CTX* ctx, int fd, TlsSide side, const std::string& serverName) {
    SslPtr ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        return ErrorInfo{takeOsslError("cannot create the TLS connection")};
    }
    if (side == TlsSide::Server) {
        SSL_set_accept_state(ssl.get());
        return ssl;
    }
    if (!serverName.empty() && !isIpAddress(serverName) &&
        SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1) {
        return ErrorInfo{takeOsslError("cannot set the server name")};
    }
    SSL_set_connect_state(ssl.get());
    return ssl;
}

Error handshakeError(const SSL* ssl, int rc) {
    const int savedErrno = errno;
    const int kind = SSL_get_error(ssl, rc);
    const long verified = SSL_get_verify_result(ssl);
    std::string text;
    if (verified == X509_V_ERR_APPLICATION_VERIFICATION) {
        const PeerPolicy* policy = policyOf(ssl);
        text = policy ? policy->refusal : X509_verify_cert_error_string(verified);
    } else if (verified != X509_V_OK) {
        text = std::string("tls: failed to verify certificate: ") +
               X509_verify_cert_error_string(verified);
    } else if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        text = savedErrno != 0 ? std::strerror(savedErrno) : "tls: connection closed by the peer";
    } else {
        text = "tls: " + takeOsslError("handshake failed");
    }
    ERR_clear_error();
    return makeError(text);
}

void releaseHandshakeCertificates(SSL* ssl) {
    for (STACK_OF(X509) * chain : {SSL_get_peer_cert_chain(ssl), SSL_get0_verified_chain(ssl)}) {
        while (X509* cert = chain ? sk_X509_pop(chain) : nullptr)
            X509_free(cert);
    }
}

bool checksPeerCertificates(const SSL* ssl) {
    const PeerPolicy* policy = policyOf(ssl);
    return policy && (policy->verifyChain || policy->pin);
}

}  // namespace wc
