// The TLS side of a tunnel's listener: its server context, built once per
// tunnel before the listener opens and shared by all its connections, and
// the start-up check of the tunnel's connect-side custom text.
#pragma once

#include "common/error.hpp"
#include "config/model.hpp"
#include "tls/ossl.hpp"

namespace wc {

class ServerContext {
  public:
    explicit ServerContext(SslCtxPtr ctx) : ctx_(std::move(ctx)) {}

    // A server-side SSL for an accepted connection's descriptor, in accept
    // state; the handshake runs on its first SSL_do_handshake/read/write.
    // Safe from any thread.
    Result<SslPtr> newSession(int fd) const;

  private:
    SslCtxPtr ctx_;
};

// With the connect side's `tls` on: applies its `custom` text to a scratch
// record; an invalid text ends the process with "Tunnel %s connect
// settings is invalid." and status 2.
void checkConnectSettings(const Tunnel& tunnel);

// Builds the listener's context from the listen side (which has `certs`):
// server key pairs in order, the client-certificate mode, the client CA
// pool, the pinning check ("Failed to verify client certificate") and the
// listen `custom` text. Prints a warning for each key pair or CA file that
// fails; an invalid custom text ends the process with "Tunnel %s listen
// settings is invalid." and status 2. Fails when not one key pair could be
// loaded, for the caller to report as a listener that cannot open.
Result<ServerContext> buildServerContext(const Tunnel& tunnel);

}  // namespace wc
