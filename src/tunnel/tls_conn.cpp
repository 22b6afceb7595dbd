#include "tunnel/tls_conn.hpp"

#include <openssl/err.h>

#include "tls/context.hpp"

namespace wc {
namespace {

using asio::awaitable;
using asio::ip::tcp;

// With read-ahead on, one read from the socket takes in as many records as
// fit here, instead of a header and then a body for every record. The
// buffer exists only while it holds bytes (SSL_MODE_RELEASE_BUFFERS).
constexpr std::size_t kReadAheadBytes = 64 * 1024;

// What the relay sees of a failed session; it ends the copy like the end of
// the stream and is never reported.
std::error_code sessionFailed() {
    return std::make_error_code(std::errc::protocol_error);
}

std::error_code closedConn() {
    return asio::error::bad_descriptor;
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
    tcp::socket::wait_type wait() const {
        return outcome == WantWrite ? tcp::socket::wait_write : tcp::socket::wait_read;
    }
};

// Makes one call into `ssl`, whose socket end is `gather`: `call(ssl)` gives
// 1 on success, as SSL_read_ex and its kin do. The error queue is emptied
// first, so that what the call leaves there is its own.
template <class Call>
SslStep sslStep(SSL* ssl, GatherBio& gather, Call&& call) {
    gather.attach(ssl);
    ERR_clear_error();
    const int rc = call(ssl);
    if (rc == 1) return {SslStep::Done, rc};
    switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_READ:
            return {SslStep::WantRead, rc};
        case SSL_ERROR_WANT_WRITE:
            return {SslStep::WantWrite, rc};
        case SSL_ERROR_ZERO_RETURN:
            return {SslStep::Ended, rc};
        default:
            return {SslStep::Failed, rc};
    }
}

awaitable<Result<std::unique_ptr<Conn>>> connectTls(std::string address,
                                                    const ClientSettings& settings,
                                                    std::span<const uint8_t> preface,
                                                    DialClock* clock) {
    Result<std::unique_ptr<Conn>> dialed = co_await connectTcp(std::move(address), clock, preface);
    if (!dialed) co_return dialed;
    tcp::socket sock = std::move((*dialed)->socket());
    Result<SslPtr> ssl = settings.newSession(sock.native_handle());
    if (!ssl) co_return *ssl.error();
    auto conn = std::make_unique<TlsConn>(std::move(sock), std::move(*ssl));
    const Error err = co_await conn->handshake(clock);
    if (err) co_return *err;
    co_return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace

TlsConn::TlsConn(tcp::socket sock, SslPtr ssl)
    : sock_(std::move(sock)),
      gather_(sock_.native_handle()),
      ssl_(std::move(ssl)),
      settled_(sock_.get_executor(), asio::steady_timer::time_point::max()) {
    // Without the thread's BIO, the session keeps the plain socket BIO it
    // came with, and writes one record per system call.
    gather_.attach(ssl_.get());
    // A TCP end without close_notify ends the stream as close_notify does.
    // Renegotiation is refused, so a write never has to wait for a read.
    SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_default_read_buffer_len(ssl_.get(), kReadAheadBytes);
}

awaitable<Error> TlsConn::handshake(DialClock* clock) {
    while (stage_ == Stage::Running)
        co_await settled_.async_wait(nothrow);
    if (stage_ == Stage::Ready) co_return Error{};
    if (stage_ == Stage::Failed) co_return failure_;
    stage_ = Stage::Running;
    failure_ = co_await runHandshake(clock);
    stage_ = failure_ ? Stage::Failed : Stage::Ready;
    if (!failure_) releaseHandshakeCertificates(ssl_.get());
    settled_.cancel();
    co_return failure_;
}

// Results of co_await are given names before they are tested: g++ 12
// miscompiles some conditions that hold a co_await (the coroutine is resumed
// at a suspension point it never reached).
awaitable<bool> TlsConn::ready() {
    const Error err = co_await handshake(nullptr);
    co_return !err;
}

awaitable<Error> TlsConn::runHandshake(DialClock* clock) {
    for (;;) {
        if (closed_) co_return makeError(closedConn().message());
        const SslStep step = sslStep(ssl_.get(), gather_, SSL_do_handshake);
        if (step.outcome != SslStep::Done && !step.retries()) {
            broken_ = true;
            co_return handshakeError(ssl_.get(), step.rc);
        }
        // What the session wrote must be out before the peer can answer it.
        const std::error_code fec = co_await flushGathered(clock);
        if (fec) co_return makeError(fec.message());
        if (step.outcome == SslStep::Done) co_return Error{};
        const std::error_code ec = co_await waitFor(step.wait(), clock);
        if (ec) co_return makeError(ec.message());
    }
}

awaitable<std::error_code> TlsConn::waitFor(tcp::socket::wait_type what, DialClock* clock) {
    std::error_code ec = co_await clockedWait(sock_, what, clock);
    // A wait woken by the closing must not lead to another SSL call: the
    // descriptor number the session holds may belong to a new socket now.
    if (!ec && closed_) ec = closedConn();
    co_return ec;
}

awaitable<std::error_code> TlsConn::flushGathered(DialClock* clock) {
    for (;;) {
        if (closed_) co_return closedConn();
        const std::error_code ec = gather_.flush();
        if (ec != asio::error::would_block) co_return ec;
        const std::error_code wec = co_await waitFor(tcp::socket::wait_write, clock);
        if (wec) co_return wec;
    }
}

void TlsConn::breakSession() {
    broken_ = true;
    ERR_clear_error();
}

awaitable<std::error_code> TlsConn::waitReadable() {
    if (stage_ != Stage::Ready) {
        const bool ok = co_await ready();
        if (!ok) co_return sessionFailed();
    }
    if (closed_) co_return closedConn();
    // Bytes the session has taken in already (read ahead with the last
    // records), and the end of its input, announce nothing on the socket.
    if (inputEnded_ || (!readDry_ && SSL_has_pending(ssl_.get()))) co_return std::error_code{};
    co_return co_await waitFor(tcp::socket::wait_read);
}

awaitable<IoResult> TlsConn::readSome(std::span<char> buf) {
    if (stage_ != Stage::Ready) {
        const bool ok = co_await ready();
        if (!ok) co_return IoResult{sessionFailed()};
    }
    // One call gives one record at most; the records the session holds
    // already go into the same chunk, so that the other side gets fewer,
    // larger writes.
    std::size_t got = 0;
    while (!inputEnded_) {
        if (closed_) co_return IoResult{closedConn()};
        std::size_t bytes = 0;
        const SslStep step = sslStep(ssl_.get(), gather_, [&](SSL* ssl) {
            return SSL_read_ex(ssl, buf.data() + got, buf.size() - got, &bytes);
        });
        // What a read makes the session answer (a key update) goes out now,
        // as far as the socket takes it; a write flushes the rest.
        if (gather_.pending()) (void)gather_.flush();
        if (step.outcome == SslStep::Done) {
            readDry_ = false;
            got += bytes;
            if (got < buf.size() && SSL_has_pending(ssl_.get())) continue;
            co_return IoResult{{}, got};
        }
        if (step.outcome == SslStep::WantRead) {
            readDry_ = true;
            if (got > 0) co_return IoResult{{}, got};
            co_return IoResult{asio::error::would_block};
        }
        if (step.outcome == SslStep::WantWrite) {
            if (got > 0) co_return IoResult{{}, got};
            // The session has something of its own to send first.
            const std::error_code ec = co_await waitFor(step.wait());
            if (ec) co_return IoResult{ec};
            continue;
        }
        // The end of the stream or a failure, told once the bytes before
        // it have been relayed.
        inputEnded_ = true;
        if (step.outcome == SslStep::Failed) breakSession();
    }
    if (got > 0) co_return IoResult{{}, got};
    co_return IoResult{broken_ ? sessionFailed() : std::error_code{}};
}

awaitable<std::error_code> TlsConn::writeAll(std::span<const char> data) {
    if (stage_ != Stage::Ready) {
        const bool ok = co_await ready();
        if (!ok) co_return sessionFailed();
    }
    // Without partial writes, SSL_write_ex takes all of `data` or nothing;
    // a retry after a wait passes the same bytes again.
    while (!data.empty()) {
        if (closed_) co_return closedConn();
        std::size_t bytes = 0;
        const SslStep step = sslStep(ssl_.get(), gather_, [&](SSL* ssl) {
            return SSL_write_ex(ssl, data.data(), data.size(), &bytes);
        });
        if (step.outcome == SslStep::Done) {
            data = data.subspan(bytes);
            continue;
        }
        if (!step.retries()) {
            breakSession();
            co_return sessionFailed();
        }
        const std::error_code ec = co_await waitFor(step.wait());
        if (ec) co_return ec;
    }
    const std::error_code ec = co_await flushGathered();
    if (ec && ec != closedConn()) {
        broken_ = true;
        co_return sessionFailed();
    }
    co_return ec;
}

void TlsConn::close() {
    if (closed_) return;
    closed_ = true;
    if (stage_ == Stage::Ready && !broken_) {
        // One attempt, never waited for: the peer learns that the stream
        // ended in order when the alert fits into the socket now. Once the
        // alert is written (0: the peer's own is still to come), there is
        // nothing more to do.
        (void)sslStep(ssl_.get(), gather_,
                      [](SSL* ssl) { return SSL_shutdown(ssl) >= 0 ? 1 : -1; });
        ERR_clear_error();
        (void)gather_.flush();
    }
    std::error_code ignored;
    sock_.close(ignored);
}

Result<std::unique_ptr<Conn>> serverTls(std::unique_ptr<Conn> accepted, const ServerContext& ctx) {
    tcp::socket sock = std::move(accepted->socket());
    Result<SslPtr> ssl = ctx.newSession(sock.native_handle());
    if (!ssl) return *ssl.error();
    return std::unique_ptr<Conn>(std::make_unique<TlsConn>(std::move(sock), std::move(*ssl)));
}

awaitable<Result<std::unique_ptr<Conn>>> dialTls(std::string address, int32_t timeout,
                                                 const ClientSettings& settings,
                                                 std::span<const uint8_t> preface) {
    // Made before the co_await, as in dialTcp.
    ClockedDial dial = [address, &settings, preface](DialClock* clock) {
        return connectTls(address, settings, preface, clock);
    };
    Result<std::unique_ptr<Conn>> conn =
        co_await boundDial(std::move(address), timeout, std::move(dial));
    co_return conn;
}

}  // namespace wc
