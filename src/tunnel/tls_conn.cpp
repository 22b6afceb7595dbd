#include "tunnel/tls_conn.hpp"

#include <openssl/err.h>

#include <cerrno>
#include <utility>

#include "platform/nonblocking.hpp"
#include "tls/context.hpp"

namespace wc {
namespace {

std::error_code closedConn() {
    return {EBADF, std::system_category()};
}

// What one call into a session came to.
struct SslStep {
    enum Outcome {
        Done,       // it succeeded
        WantRead,   // it is to be made again once the socket is readable
        WantWrite,  // it is to be made again once the socket has room
        Ended,      // the peer's close_notify
        Failed,     // the session is broken; the error queue says why
    };
    Outcome outcome;
    int rc;  // the call's own return value

    bool retries() const { return outcome == WantRead || outcome == WantWrite; }
    // The readiness a retry waits for.
    Direction wait() const { return outcome == WantWrite ? Direction::Write : Direction::Read; }
};

// Makes one call into `ssl`, whose socket end is `gather` over `sock`:
// `call(ssl)` gives 1 on success, as SSL_read_ex and its kin do. The error
// queue is emptied first, so that what the call leaves there is its own. A
// call that is to be made again once the socket is ready has found it dry.
template <class Call>
SslStep sslStep(Socket& sock, GatherBio& gather, SSL* ssl, Call&& call) {
    gather.attach(ssl);
    ERR_clear_error();
    const int rc = call(ssl);
    if (rc == 1) return {SslStep::Done, rc};
    switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_READ:
            sock.blocked(Direction::Read);
            return {SslStep::WantRead, rc};
        case SSL_ERROR_WANT_WRITE:
            sock.blocked(Direction::Write);
            return {SslStep::WantWrite, rc};
        case SSL_ERROR_ZERO_RETURN:
            return {SslStep::Ended, rc};
        default:
            return {SslStep::Failed, rc};
    }
}

// One call of SSL_shutdown, done once the session's close_notify is written
// (0: the peer's own is still to come; 1: it came first).
SslStep sendCloseNotify(Socket& sock, GatherBio& gather, SSL* ssl) {
    return sslStep(sock, gather, ssl, [](SSL* s) { return SSL_shutdown(s) >= 0 ? 1 : -1; });
}

Task<Result<std::unique_ptr<Conn>>> connectTls(std::string address, const ClientSettings& settings,
                                               std::span<const uint8_t> preface, Deadline& bound) {
    Result<std::unique_ptr<Conn>> dialed = co_await connectTcp(std::move(address), bound, preface);
    if (!dialed) co_return dialed;
    Socket sock = std::move((*dialed)->socket());
    Result<SslPtr> ssl = settings.newSession(sock.fd());
    if (!ssl) co_return *ssl.error();
    auto conn = std::make_unique<TlsConn>(std::move(sock), std::move(*ssl));
    Error err;
    {
        const Deadline::Guard guarded(bound, *conn);
        err = co_await conn->handshake();
    }
    if (err) {
        settings.handshakeFailed(conn->session());
        co_return *err;
    }
    co_return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace

TlsConn::TlsConn(Socket sock, SslPtr ssl)
    : sock_(std::move(sock)), gather_(sock_.fd()), ssl_(std::move(ssl)) {
    // Without the thread's BIO, the session keeps the plain socket BIO it
    // came with, and writes one record per system call.
    gather_.attach(ssl_.get());
    // A TCP end without close_notify ends the stream as close_notify does.
    // Renegotiation is refused, so a write never has to wait for a read.
    SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
}

Task<Error> TlsConn::handshake() {
    if (ready_) co_return Error{};
    Error err = co_await runHandshake();
    if (!err) {
        ready_ = true;
        releaseHandshakeCertificates(ssl_.get());
    }
    co_return err;
}

Task<Error> TlsConn::runHandshake() {
    for (;;) {
        if (closed_) co_return makeError(closedConn().message());
        const SslStep step = sslStep(sock_, gather_, ssl_.get(), SSL_do_handshake);
        if (step.outcome != SslStep::Done && !step.retries()) {
            broken_ = true;
            co_return handshakeError(ssl_.get(), step.rc);
        }
        // What the session wrote must be out before the peer can answer it.
        const std::error_code fec = co_await flushGathered();
        if (fec) co_return makeError(fec.message());
        if (step.outcome == SslStep::Done) co_return Error{};
        const std::error_code ec = co_await waitFor(step.wait());
        if (ec) co_return makeError(ec.message());
    }
}

Task<std::error_code> TlsConn::waitFor(Direction what) {
    std::error_code ec = co_await sock_.wait(what);
    // A wait woken by the closing must not lead to another SSL call: the
    // descriptor number the session holds may belong to a new socket now.
    if (!ec && closed_) ec = closedConn();
    co_return ec;
}

std::error_code TlsConn::flush() {
    const std::error_code ec = gather_.flush();
    if (platform::wouldBlock(ec)) sock_.blocked(Direction::Write);
    return ec;
}

Task<std::error_code> TlsConn::flushGathered() {
    for (;;) {
        if (closed_) co_return closedConn();
        const std::error_code ec = flush();
        if (!platform::wouldBlock(ec)) co_return ec;
        const std::error_code wec = co_await waitFor(Direction::Write);
        if (wec) co_return wec;
    }
}

void TlsConn::breakSession() {
    broken_ = true;
    ERR_clear_error();
}

bool TlsConn::holdsInput() const {
    // Bytes taken in already (read ahead with the last records), and the
    // end of the input, announce nothing on the socket.
    return inputEnded_ || (!readDry_ && readAhead());
}

Progress TlsConn::receive(std::span<char> buf) {
    if (!ready_ || closed_) return {Progress::Failed};
    // One call gives one record at most; the records the session holds
    // already go into the same chunk, so that the other side gets fewer,
    // larger writes.
    std::size_t got = 0;
    while (!inputEnded_) {
        std::size_t bytes = 0;
        const SslStep step = sslStep(sock_, gather_, ssl_.get(), [&](SSL* ssl) {
            return SSL_read_ex(ssl, buf.data() + got, buf.size() - got, &bytes);
        });
        // What a read makes the session answer (a key update) goes out now,
        // as far as the socket takes it; a write flushes the rest.
        if (gather_.pending()) (void)flush();
        if (step.outcome == SslStep::Done) {
            readDry_ = false;
            got += bytes;
            if (got < buf.size() && readAhead()) continue;
            return Progress::moved(got);
        }
        if (step.retries()) {
            if (step.outcome == SslStep::WantRead) readDry_ = true;
            if (got > 0) return Progress::moved(got);
            return Progress::waitFor(step.wait());
        }
        // The end of the stream or a failure, told once the bytes before
        // it have been relayed.
        inputEnded_ = true;
        if (step.outcome == SslStep::Failed) breakSession();
    }
    if (got > 0) return Progress::moved(got);
    return {broken_ ? Progress::Failed : Progress::End};
}

Progress TlsConn::transmit(std::span<const char> data) {
    if (!ready_ || closed_) return {Progress::Failed};
    // Without partial writes, SSL_write_ex takes all of what it is given or
    // nothing; a retry after a wait passes the same bytes again.
    std::size_t taken = 0;
    while (taken < data.size()) {
        std::size_t bytes = 0;
        const SslStep step = sslStep(sock_, gather_, ssl_.get(), [&](SSL* ssl) {
            return SSL_write_ex(ssl, data.data() + taken, data.size() - taken, &bytes);
        });
        if (step.outcome == SslStep::Done) {
            taken += bytes;
            continue;
        }
        if (!step.retries()) {
            breakSession();
            return {Progress::Failed};
        }
        return Progress::waitFor(step.wait(), taken);
    }
    const std::error_code ec = flush();
    if (platform::wouldBlock(ec)) return Progress::waitFor(Direction::Write, taken);
    if (ec) {
        broken_ = true;
        return {Progress::Failed};
    }
    return Progress::moved(taken);
}

Progress TlsConn::finishOutput() {
    if (!ready_ || closed_ || broken_) return {Progress::Failed};
    if (!notified_) {
        // The alert waits in the session when the gathered bytes leave no
        // room for it.
        const SslStep step = sendCloseNotify(sock_, gather_, ssl_.get());
        if (step.retries()) return Progress::waitFor(step.wait());
        if (step.outcome != SslStep::Done) {
            breakSession();
            return {Progress::Failed};
        }
        notified_ = true;
    }
    const std::error_code ec = flush();
    if (platform::wouldBlock(ec)) return Progress::waitFor(Direction::Write);
    if (ec) {
        broken_ = true;
        return {Progress::Failed};
    }
    return Progress::moved(0);
}

void TlsConn::close() {
    if (closed_) return;
    closed_ = true;
    if (ready_ && !broken_ && !notified_) {
        // One attempt, never waited for: the peer learns that the stream
        // ended in order when the alert fits into the socket now.
        (void)sendCloseNotify(sock_, gather_, ssl_.get());
        ERR_clear_error();
        (void)gather_.flush();
    }
    sock_.close();
}

void TlsConn::cut() {
    breakSession();
    Conn::cut();
}

Result<std::unique_ptr<Conn>> serverTls(std::unique_ptr<Conn> accepted, const ServerContext& ctx) {
    Socket sock = std::move(accepted->socket());
    Result<SslPtr> ssl = ctx.newSession(sock.fd());
    if (!ssl) return *ssl.error();
    return std::unique_ptr<Conn>(std::make_unique<TlsConn>(std::move(sock), std::move(*ssl)));
}

Task<Result<std::unique_ptr<Conn>>> dialTls(std::string address, int32_t timeout,
                                            const ClientSettings& settings,
                                            std::span<const uint8_t> preface) {
    // Made before the co_await, as in dialTcp.
    BoundDial dial = [address, &settings, preface](Deadline& bound) {
        return connectTls(address, settings, preface, bound);
    };
    Result<std::unique_ptr<Conn>> conn =
        co_await boundDial(std::move(address), timeout, std::move(dial));
    co_return conn;
}

}  // namespace wc
