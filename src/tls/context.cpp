#include "tls/context.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "tls/pem.hpp"

namespace wc {
namespace {

std::string derOf(X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len < 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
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
        std::vector<std::string> presented;
        STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx);
        for (int i = 0; i < sk_X509_num(sent); ++i)
            presented.push_back(derOf(sk_X509_value(sent, i)));
        if (pinningCheck(presented, policy->pinned, policy->refusal)) {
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

// The certificates after the first, borrowed from the pair.
X509StackPtr intermediates(const KeyPair& kp) {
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

}  // namespace

CaPool buildCaPool(const std::vector<CertItem>& items, std::vector<std::string>& failed) {
    CaPool pool{X509StorePtr(X509_STORE_new()), {}};
    // Every certificate of the pool is a trust anchor, a leaf or an
    // intermediate as much as a self-signed root.
    if (pool.store) X509_STORE_set_flags(pool.store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    for (const CertItem& item : items) {
        bool added = false;
        for (X509Ptr& cert : caCertificates(item.CertPem)) {
            if (!pool.store || X509_STORE_add_cert(pool.store.get(), cert.get()) != 1) continue;
            pool.certs.push_back(std::move(cert));
            added = true;
        }
        if (!added) failed.push_back(item.CertFile);
    }
    ERR_clear_error();
    return pool;
}

std::vector<std::string> pinnedBlocks(const std::vector<CertItem>& items) {
    std::vector<std::string> pinned;
    for (const CertItem& item : items) {
        for (PemBlock& block : pemBlocks(item.CertPem))
            pinned.push_back(std::move(block.bytes));
    }
    return pinned;
}

Error pinningCheck(const std::vector<std::string>& presented,
                   const std::vector<std::string>& pinned, std::string_view refusal) {
    for (const std::string& cert : presented) {
        for (const std::string& block : pinned) {
            if (cert == block) return {};
        }
    }
    return makeError(std::string(refusal));
}

Error completeContext(SSL_CTX* ctx, PeerPolicy policy, std::vector<KeyPair> pairs,
                      const TlsSettings& settings, TlsSide side) {
    auto* kept = attachToContext(ctx, std::make_unique<PeerPolicy>(std::move(policy)));
    if (!kept) return makeError(takeOsslError("cannot keep the peer verification"));
    SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, kept);
    if (side == TlsSide::Server && pairs.size() == 1) {
        // Nothing to choose: the context holds the pair, and no handshake
        // pays for a choice.
        const KeyPair& kp = pairs.front();
        if (SSL_CTX_use_cert_and_key(ctx, kp.leaf(), kp.key.get(), intermediates(kp).get(), 1) !=
            1) {
            return makeError(takeOsslError("cannot use the key pair"));
        }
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

Error handshakeError(const SSL* ssl, int rc) {
    const int savedErrno = errno;
    const int kind = SSL_get_error(ssl, rc);
    const long verified = SSL_get_verify_result(ssl);
    std::string text;
    if (verified == X509_V_ERR_APPLICATION_VERIFICATION) {
        const auto* policy = attachedTo<PeerPolicy>(SSL_get_SSL_CTX(ssl));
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

}  // namespace wc
