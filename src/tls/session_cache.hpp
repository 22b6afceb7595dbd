// Resumption of backend sessions: the sessions a backend gave, kept per
// worker thread so that a dial takes no lock, and the client context's side
// of it, which hands every new session (a TLS 1.3 ticket that arrives after
// the handshake too) to the cache its connection was tied to.
//
// A resumed TLS 1.3 handshake shows no certificate: the session vouches for
// the backend by what its first, full handshake verified. So a session is
// kept only from a handshake that verified the backend as the settings
// require (a failed one gives none), only for the settings that verified it
// (each tunnel share has caches of its own), and not past its lifetime or
// the end of the backend certificate's validity. A backend that changes its
// certificate refuses the old tickets unless it keeps its ticket keys, and
// its next full handshake is verified as any other; the session of a
// connection whose handshake failed is dropped.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

#include "tls/ossl.hpp"

namespace wc {

using SslSessionPtr = std::unique_ptr<SSL_SESSION, OsslFree<SSL_SESSION_free>>;

// The sessions of one worker thread, by key (backend address and server
// name), the newest of each. Not for use by two threads.
class SessionCache {
  public:
    // Sessions of more keys than this push the oldest out.
    static constexpr std::size_t kCapacity = 16;

    // `checkValidity`: a session whose backend certificate has expired is
    // not offered (the settings verify the backend).
    explicit SessionCache(bool checkValidity) : checkValidity_(checkValidity) {}

    // The session to offer for `key`, still resumable within its lifetime;
    // null when there is none. One that is not any longer is dropped.
    SSL_SESSION* find(std::string_view key);
    // Keeps `session` (takes its reference) as the one for `key`.
    void keep(std::string key, SslSessionPtr session);
    void drop(std::string_view key);

  private:
    struct Entry {
        std::string key;
        SslSessionPtr session;
    };
    std::vector<Entry> entries_;  // oldest first
    bool checkValidity_;
};

// Makes a client context give its new sessions to the caches of its
// connections (tieToCache), and keep none itself.
void keepSessionsInCaches(SSL_CTX* ctx);

// Ties a new client connection of such a context to `cache` under `key`,
// and offers the session kept there for it.
Error tieToCache(SSL* ssl, SessionCache& cache, std::string key);

// Drops the kept session of a tied connection whose handshake failed.
void dropTiedSession(const SSL* ssl);

}  // namespace wc
