// TLS connections for the relay: an OpenSSL session driven directly on the
// connection's non-blocking socket, with readiness from the event loop.
//
// A TLS listener hands out connections whose server handshake has not run
// yet: the connection task runs it (Conn::handshake) before it dials the
// backend, within the tunnel's handshake limit. A TLS dial runs the client
// handshake before it returns, the TCP connect and the handshake bounded
// together by the dial's time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tls/client.hpp"
#include "tls/ossl.hpp"
#include "tls/server.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/gather_bio.hpp"

namespace wc {

// A TLS connection over a connected socket, whose session writes through a
// GatherBio. The handshake runs once, by `handshake`; reads and writes fail
// until it has succeeded. The end of the stream is the peer's close_notify
// or its TCP end alike; a failed handshake or session fails every
// operation. `close` sends close_notify, without waiting, on a session that
// is in order and has not sent it yet (finishOutput).
class TlsConn final : public Conn {
  public:
    // `ssl` is in accept or connect state; its BIO is replaced by one over
    // `sock`.
    TlsConn(Socket sock, SslPtr ssl);

    Socket& socket() override { return sock_; }
    bool plain() const override { return false; }
    Progress receive(std::span<char> buf) override;
    bool holdsInput() const override;
    Progress transmit(std::span<const char> data) override;
    Progress finishOutput() override;
    void close() override;
    void cut() override;

    // The handshake's error is handshakeError's text, or the failed wait's;
    // closing the connection (a deadline's) ends it.
    Task<Error> handshake() override;
    // The session, for what its handshake agreed once that has succeeded.
    const SSL* session() const { return ssl_.get(); }

  private:
    Task<Error> runHandshake();
    // Waits for the socket's readiness before the next SSL call; a wait
    // that the closing of the connection ends fails.
    Task<std::error_code> waitFor(Direction what);
    // Marks the session failed: it sends no close_notify. The error queue
    // is emptied, as nobody reports it.
    void breakSession();
    // The session or its BIO holds bytes read from the socket.
    bool readAhead() const { return SSL_has_pending(ssl_.get()) || gather_.holdsInput(); }

    // Sends what the session has gathered, waiting for room as needed.
    Task<std::error_code> flushGathered();
    // Sends what the session has gathered, as far as the socket takes it
    // now (GatherBio::flush); a full socket is marked dry for writing.
    std::error_code flush();

    Socket sock_;
    GatherBio gather_;  // the session's socket end; outlives it
    SslPtr ssl_;
    bool ready_ = false;       // the handshake has succeeded
    bool readDry_ = false;     // the last read used up every byte the session held
    bool inputEnded_ = false;  // close_notify, the TCP end or a failure has been read
    bool broken_ = false;      // a fatal session error: no close_notify
    bool notified_ = false;    // close_notify is in the gathered bytes, or out
    bool closed_ = false;
};

// The connection that a TLS listener gives for a plain one it accepted: a
// TlsConn over its socket, in a new server session of `ctx`.
Result<std::unique_ptr<Conn>> serverTls(std::unique_ptr<Conn> accepted, const ServerContext& ctx);

// Dials `address` over TCP, writes `preface` (a PROXY header) and runs the
// client handshake of a new session of `settings`; `timeout` bounds them all
// together as it bounds dialTcp.
Task<Result<std::unique_ptr<Conn>>> dialTls(std::string address, int32_t timeout,
                                            const ClientSettings& settings,
                                            std::span<const uint8_t> preface = {});

}  // namespace wc
