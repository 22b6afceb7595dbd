#include "tunnel/dial.hpp"

#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "event/lookup.hpp"
#include "platform/nonblocking.hpp"
#include "platform/socket.hpp"
#include "tunnel/address.hpp"
#include "tunnel/tcp_conn.hpp"

namespace wc {
namespace {

using platform::SocketAddress;

// Opens a non-blocking socket tuned for relaying, starts connecting it and
// registers it with `loop`: no error when connected at once,
// operation_in_progress while the connection is being made (the socket is
// then not ready for writing until it is connected).
std::error_code startConnect(EventLoop& loop, Socket& sock, const SocketAddress& endpoint) {
    const int fd = platform::openStreamSocket(endpoint.family());
    if (fd < 0) return {errno, std::system_category()};
    std::error_code ec = tuneOptions(fd);
    if (ec) {
        ::close(fd);
        return ec;
    }
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
        return Socket::open(loop, fd, true, sock);
    ec = {errno, std::system_category()};
    if (ec != std::errc::operation_in_progress) {
        ::close(fd);
        return ec;
    }
    if (std::error_code registered = Socket::open(loop, fd, false, sock)) return registered;
    return ec;
}

// The outcome of a connection attempt that has ended.
std::error_code pendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return {err, std::system_category()};
}

ErrorInfo timeoutError(std::string_view address) {
    return {"dial tcp " + std::string(address) + ": i/o timeout", ETIMEDOUT};
}

// Writes all of `data` on a socket just connected, waiting for room as
// needed (a new connection has room for any PROXY header at once).
Task<std::error_code> writePreface(Socket& sock, std::span<const uint8_t> data) {
    while (!data.empty()) {
        const platform::Moved out =
            sock.send({reinterpret_cast<const char*>(data.data()), data.size()});
        if (out.wouldBlock()) {
            const std::error_code ec = co_await sock.wait(Direction::Write);
            if (ec) co_return ec;
        } else if (out.error) {
            co_return out.error;
        }
        data = data.subspan(out.bytes);
    }
    co_return std::error_code{};
}

}  // namespace

DialFailure dialFailure(const Error& err, bool tls) {
    if (!err) return DialFailure::Other;
    if (err->code == ETIMEDOUT) return DialFailure::Timeout;
    if (err->code == ECONNREFUSED) return DialFailure::Refused;
    // Every failure of the TCP steps is worded "dial tcp ..." (netError and
    // connectTcp), a lookup's with the resolver's "lookup HOST: ..." after
    // the address.
    const std::string_view text = err->text;
    if (!text.starts_with("dial tcp")) return tls ? DialFailure::Tls : DialFailure::Other;
    if (text.find(": lookup ") != std::string_view::npos) return DialFailure::Lookup;
    return DialFailure::Other;
}

Task<Result<std::unique_ptr<Conn>>> connectTcp(std::string address, Deadline& bound,
                                               std::span<const uint8_t> preface) {
    Result<HostAndPort> hostAndPort = splitHostPort(address);
    if (!hostAndPort) co_return ErrorInfo{"dial tcp: " + hostAndPort.error()->text, 0};
    Result<std::vector<SocketAddress>> endpoints = co_await resolve(*hostAndPort, false);
    if (!endpoints) co_return ErrorInfo{"dial tcp " + address + ": " + endpoints.error()->text, 0};

    std::error_code last = hostNotFound();
    for (const SocketAddress& endpoint : *endpoints) {
        if (bound.expired()) break;
        Socket sock;
        std::error_code ec = startConnect(*EventLoop::current(), sock, endpoint);
        if (ec && ec != std::errc::operation_in_progress) {
            last = ec;
            continue;
        }
        auto conn = std::make_unique<TcpConn>(std::move(sock));
        {
            const Deadline::Guard guarded(bound, *conn);
            if (ec) {
                const std::error_code waited = co_await conn->socket().wait(Direction::Write);
                ec = waited ? waited : pendingError(conn->socket().fd());
            }
            // A backend that refuses the preface is as unreachable as one
            // that refuses the connection.
            if (!ec && !preface.empty()) ec = co_await writePreface(conn->socket(), preface);
        }
        if (!ec) co_return std::unique_ptr<Conn>(std::move(conn));
        last = ec;
    }
    co_return *netError("dial", address, last);
}

Task<Result<std::unique_ptr<Conn>>> boundDial(std::string address, int32_t timeout,
                                              BoundDial dial) {
    if (timeout < 0) co_return timeoutError(address);
    Deadline bound(Sweep::current(), std::chrono::seconds(timeout));
    Result<std::unique_ptr<Conn>> conn = co_await dial(bound);
    if (!conn && bound.expired()) co_return timeoutError(address);
    co_return conn;
}

Task<Result<std::unique_ptr<Conn>>> dialTcp(std::string address, int32_t timeout,
                                            std::span<const uint8_t> preface) {
    // Made before the co_await: g++ 12 destroys the temporaries of a co_await
    // expression built from a lambda twice.
    BoundDial dial = [address, preface](Deadline& bound) {
        return connectTcp(address, bound, preface);
    };
    Result<std::unique_ptr<Conn>> conn =
        co_await boundDial(std::move(address), timeout, std::move(dial));
    co_return conn;
}

}  // namespace wc
