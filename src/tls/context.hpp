// What listener and backend contexts share: the CA pool, the pinning check,
// the verification of the peer, the choice of our own key pair for each
// connection, and the text of a failed handshake.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/model.hpp"
#include "tls/custom.hpp"
#include "tls/keypair.hpp"
#include "tls/ossl.hpp"

namespace wc {

struct CaPool {
    X509StorePtr store;
    std::vector<X509Ptr> certs;  // every certificate added, in order
};

// A pool of the certificates of every item (caCertificates, tls/pem.hpp), in
// order; each of them is a trust anchor, whether self-signed or not. The
// `cert` name of each item that gave not one certificate is appended to
// `failed`.
CaPool buildCaPool(const std::vector<CertItem>& items, std::vector<std::string>& failed);

// The bytes of every PEM block, of any type, of every item's text, in order:
// what the pinning check compares presented certificates with.
std::vector<std::string> pinnedBlocks(const std::vector<CertItem>& items);

// Accepts when any presented certificate (DER, in the order sent) equals
// one of the pinned blocks byte for byte; otherwise, and when nothing was
// presented, refuses with `refusal` as the error text.
Error pinningCheck(const std::vector<std::string>& presented,
                   const std::vector<std::string>& pinned, std::string_view refusal);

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

// Completes a context with the peer policy, our key pairs (in order of
// preference), the custom settings, and the modes the engine relies on:
// buffers released while a connection is idle, writes that may be retried
// from another buffer address, and chains sent as the key pairs hold them.
// The context keeps what it is given.
//
// A server presents the first key pair that fits the name the client asks
// for and the client's algorithms, else the first; a client presents the
// first that fits the server's request (its algorithms and CA names), else
// none.
Error completeContext(SSL_CTX* ctx, PeerPolicy policy, std::vector<KeyPair> pairs,
                      const TlsSettings& settings, TlsSide side);

// The error of a failed SSL_do_handshake (rc is its result): the pinning
// check's refusal text when it refused the peer, the verification failure
// when the peer's certificate did not verify, else the library's or the
// system's reason. Call it at once after the failed call, on the same thread;
// it empties the thread's OpenSSL error queue.
Error handshakeError(const SSL* ssl, int rc);

}  // namespace wc
