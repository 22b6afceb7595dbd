// What listener and backend contexts share: the steps that build them (our
// key pairs, the CA pool, the verification of the peer with its pinning
// check, the custom settings, the handling of sessions), the choice of our
// own key pair for each connection, new sessions, and the text of a failed
// handshake.
//
// Building prints nothing: the warnings it meets come back as data, for the
// caller to report when and as it must.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/model.hpp"
#include "tls/custom.hpp"
#include "tls/ossl.hpp"

namespace wc {

// A warning met while building a context: the message template, the text
// for its %s, the number for its %d when it has one, and the error shown
// below it (none for a bare warning).
struct TlsWarning {
    std::string_view tmpl;
    std::string text;
    std::optional<int> number;
    Error err;
};

// What building a context met, besides its result.
struct TlsReport {
    std::vector<TlsWarning> warnings;  // in the order they arose
    Error invalidCustom;               // the first invalid entry of the `custom` text
};

// What the peer's chain is verified against.
enum class Trust {
    None,         // nothing: the chain is not verified
    Pool,         // a pool of the side's CA items, even an empty one
    SystemRoots,  // the system's roots
};

// One side of a tunnel as its context is built. A listener and a backend dial
// take the same steps; what tells them apart is here. The side itself decides
// the method, how our key pair is chosen, and whether a certificate request
// names the pool's CAs (a server's does).
struct SideSpec {
    TlsSide side;
    std::string tunnel;  // the tunnel's name

    // Our key pairs, by preference. One that does not decode is the warning
    // `pairFailed`, filled with the tunnel and the pair's position when
    // `pairsByPosition`, else with the pair's certificate file.
    std::span<const CertKeyPair> pairs;
    std::string_view pairFailed;
    bool pairsByPosition;
    std::string_view noPair;  // the failure when not one pair decodes; empty: none

    // What the peer's chain is verified against.
    std::span<const CertItem> caItems;
    Trust trust;
    std::string_view poolFailed;  // the failure when the library cannot make the pool
    // The CRL items the verified chain is checked against; empty: none.
    std::span<const CertItem> crlItems;

    // How the peer is judged: whether it must present a chain, and the checks
    // that run whenever it presents one.
    int verifyMode;            // for SSL_CTX_set_verify
    bool verifyChain;          // the library's verification, against `trust` and `peerName`
    std::string peerName;      // the name the peer's certificate must carry; empty: none
    bool nameMissing;          // verification wanted, but there is no name to verify
    bool pin;                  // then the pinning check against the blocks of the CA items
    std::string_view refusal;  // the pinning check's error text

    std::string_view custom;  // the side's `custom` text
    bool resumable;           // peers may resume from tickets; else no session is kept
    // What a session resumes under, when resumable: only one made under the
    // same bytes (at most 32) resumes; empty: a fixed one.
    std::string sessionContext;
};

// The items of a list of the records, none when it is absent.
template <class T>
std::span<const T> itemsOf(const List<T>& list) {
    return list ? std::span<const T>(*list) : std::span<const T>();
}

// A side's contexts, one for each library context of the workers
// (tls/library.hpp) and alike but for it, so that no two workers share a
// context, a key pair or the algorithms it fetches. They share their trust
// store and the judgement of the peer.
class TlsContexts {
  public:
    explicit TlsContexts(std::vector<SslCtxPtr> copies) : copies_(std::move(copies)) {}

    // The calling thread's copy (currentCopy, tls/library.hpp).
    SSL_CTX* current() const;
    // Every copy by its index: copy i comes from libraryContext(i).
    const std::vector<SslCtxPtr>& all() const { return copies_; }

  private:
    std::vector<SslCtxPtr> copies_;
};

// Builds a side's contexts. A pair that does not decode is a warning and is
// left out; so is a CA item that gives not one certificate
// (caCertificates, tls/pem.hpp), with the warning "Falied to load CA
// certificate file: %s.". Every certificate of the pool is a trust anchor,
// whether self-signed or not. An invalid `custom` entry goes to
// `invalidCustom`, the entries before it staying applied. Fails when the
// library cannot make the context or its pool, and with `noPair` when not one
// pair decodes. The warnings are those of one context.
//
// The context keeps the modes the engine relies on: buffers released while a
// connection is idle, writes that may be retried from another buffer address,
// and chains sent as the key pairs hold them. A server presents the first key
// pair that fits the name the client asks for and the client's algorithms,
// else the first; a client presents the first that fits the server's request
// (its algorithms and CA names), else none. The pinning check accepts when a
// presented certificate equals one of the PEM blocks, of any type, of the CA
// items byte for byte, and every certificate sent before it is signed by the
// next; otherwise, and when nothing was presented, it refuses with
// `refusal`.
//
// With CRL items, every certificate of a verified chain is checked against
// the CRLs of its issuer: the leaf's issuer must have one among them, else
// the leaf is refused; a CA certificate above it is checked where they hold
// its issuer's CRL and passes where they do not. A CRL past its next update
// refuses every certificate it covers.
Result<TlsContexts> buildContext(const SideSpec& spec, TlsReport& report);

// A new SSL of the context for the descriptor: in accept state on a server;
// in connect state on a client, sending `serverName` unless it is empty or an
// IP address. The handshake runs on its first SSL_do_handshake/read/write.
Result<SslPtr> makeSession(SSL_CTX* ctx, int fd, TlsSide side, const std::string& serverName = {});

// The error of a failed SSL_do_handshake (rc is its result): the pinning
// check's refusal text when it refused the peer, the verification failure
// when the peer's certificate did not verify, else the library's or the
// system's reason. Call it at once after the failed call, on the same thread;
// it empties the thread's OpenSSL error queue.
Error handshakeError(const SSL* ssl, int rc);

// Lets go of the certificates that only the handshake needed, once it has
// succeeded: the chain the peer sent with its own certificate, and the chain
// that verified it. The peer's own certificate stays with the session
// (SSL_get0_peer_certificate), as do the outcome of its verification and
// everything else the session agreed; nothing reads the chains afterwards,
// a resumed backend session included. For an idle connection they are most
// of what a client's certificates cost.
void releaseHandshakeCertificates(SSL* ssl);

// True when the session's context judges the certificates its peer presents
// (the chain, or the pinning check) rather than taking whatever comes: after
// a successful handshake, a certificate the peer presented was verified.
bool checksPeerCertificates(const SSL* ssl);

}  // namespace wc
