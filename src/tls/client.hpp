// The TLS side of a tunnel's backend dial. The settings are built once per
// tunnel and shared by its connections (with `resume-sessions`, so are the
// sessions they resume, one cache per worker thread); the
// warnings met while building them are kept, as each connection must report
// them again; and the start-up check of the connect side's custom text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/model.hpp"
#include "tls/context.hpp"
#include "tls/ossl.hpp"
#include "tls/session_cache.hpp"

namespace wc {

class ClientSettings {
  public:
    // Builds the settings from the connect side (`tls` on): the server
    // name, the verification mode by `server-verify`, the client key pairs,
    // the root CA pool, the CRLs (unless verification is skipped), the
    // pinning check ("Failed to verify server certificate") and the connect
    // `custom` text. Problems become the warnings that warnings() keeps.
    // Fails only when the library cannot make a context.
    static Result<ClientSettings> build(const Tunnel& tunnel);

    // The warnings of the build, in the order they arose: "Failed to load
    // client certificate and private key: %s - %d." (the tunnel, the pair's
    // position), "Falied to load CA certificate file: %s.", "Tunnel %s
    // connect settings is invalid.". Each accepted connection reports them,
    // before its dial.
    const std::vector<TlsWarning>& warnings() const { return warnings_; }

    // A client-side SSL for the connected descriptor, in connect state, that
    // sends the server name (unless it is an IP address) and verifies the
    // backend as built. Safe from any thread; a worker's come from its own
    // copy of the context. With `resume-sessions`, on a
    // worker thread, it offers the session that the worker keeps for the
    // backend's address and the server name, and keeps the sessions the
    // backend gives (tls/session_cache.hpp).
    Result<SslPtr> newSession(int fd) const;

    // After a failed handshake of one of its sessions: the session kept for
    // that backend is not offered again.
    void handshakeFailed(const SSL* ssl) const;

  private:
    ClientSettings() = default;

    std::optional<TlsContexts> ctxs_;
    std::string serverName_;  // `server-name` when non-empty, else `address` as written
    std::vector<TlsWarning> warnings_;
    // By worker (Workers::current); each touched by its own thread alone.
    // Empty without `resume-sessions`.
    mutable std::vector<SessionCache> caches_;
};

// With the connect side's `tls` on: the error of applying its `custom` text
// to a scratch record, for the caller to end the process with "Tunnel %s
// connect settings is invalid.". None with `tls` off: the text is then never
// looked at.
Error checkConnectSettings(const Tunnel& tunnel);

}  // namespace wc
