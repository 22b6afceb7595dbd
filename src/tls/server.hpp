// The TLS side of a tunnel's listener: its server context, built once per
// tunnel before the listener opens and shared by all its connections.
#pragma once

#include "common/error.hpp"
#include "config/model.hpp"
#include "tls/context.hpp"
#include "tls/ossl.hpp"
#include "tls/tickets.hpp"

namespace wc {

class ServerContext {
  public:
    explicit ServerContext(TlsContexts ctxs) : ctxs_(std::move(ctxs)) {}

    // A server-side SSL for an accepted connection's descriptor, in accept
    // state; the handshake runs on its first SSL_do_handshake/read/write.
    // Safe from any thread; a worker's come from its own copy.
    Result<SslPtr> newSession(int fd) const;

    // The keys its session tickets are sealed with.
    std::shared_ptr<const TicketKeys> ticketKeys() const {
        return ticketKeysOf(ctxs_.all().front().get());
    }

  private:
    TlsContexts ctxs_;
};

// Builds the listener's context from the listen side (which has `certs`):
// server key pairs in order, the client-certificate mode, the client CA
// pool, the CRLs (where the mode verifies the chain), the pinning check
// ("Failed to verify client certificate") and the listen `custom` text. A
// key pair or CA file that fails is a warning in
// `report` ("Failed to load server certificate: %s." with the pair's
// certificate file, "Falied to load CA certificate file: %s."). Fails when
// the listen `custom` text is invalid (its error is then also the report's
// `invalidCustom`, which ends the whole service), and when not one key pair
// could be loaded, for the caller to report as a listener that cannot open.
//
// Every copy of the context seals and opens tickets with the same keys, so
// that a ticket one worker issued resumes on any other. Session tickets are
// sealed with the keys of the listen `ticket-keys` text
// when it has one; otherwise with `previous`, the keys of the context this
// one replaces, when those are the process's own, so that tickets outlive a
// reload; otherwise with a key made at random.
Result<ServerContext> buildServerContext(const Tunnel& tunnel, TlsReport& report,
                                         std::shared_ptr<const TicketKeys> previous = nullptr);

}  // namespace wc
