#include "tunnel/dial.hpp"

#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/nonblocking.hpp"
#include "tunnel/address.hpp"
#include "tunnel/tcp_conn.hpp"

namespace wc {
namespace {

using asio::awaitable;
using asio::ip::tcp;

// Opens a non-blocking socket tuned for relaying and starts connecting it:
// no error when connected at once, operation_in_progress while the
// connection is being made. Opened by the event loop rather than assigned to
// it, the socket is known to be its own: closing it needs no separate
// removal from the loop's epoll set, and no wait switches it to
// non-blocking again.
std::error_code startConnect(tcp::socket& sock, const tcp::endpoint& endpoint) {
    std::error_code ec;
    sock.open(endpoint.protocol(), ec);
    if (!ec) sock.non_blocking(true, ec);
    if (!ec) ec = tuneOptions(sock.native_handle());
    if (ec) {
        std::error_code ignored;
        sock.close(ignored);
        return ec;
    }
    if (::connect(sock.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) ==
        0) {
        return {};
    }
    return {errno, std::system_category()};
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
awaitable<std::error_code> writePreface(tcp::socket& sock, std::span<const uint8_t> data,
                                        DialClock* clock) {
    while (!data.empty()) {
        const platform::Moved out = platform::sendSome(
            sock.native_handle(), {reinterpret_cast<const char*>(data.data()), data.size()});
        if (out.wouldBlock()) {
            const std::error_code ec = co_await clockedWait(sock, tcp::socket::wait_write, clock);
            if (ec) co_return ec;
        } else if (out.error) {
            co_return out.code();
        }
        data = data.subspan(out.bytes);
    }
    co_return std::error_code{};
}

}  // namespace

DialDeadline::DialDeadline(const asio::any_io_executor& ex, int32_t seconds) {
    if (seconds == 0) return;
    clock_ = std::make_shared<DialClock>();
    if (seconds < 0) {
        clock_->expired = true;
        return;
    }
    timer_.emplace(ex, std::chrono::seconds(seconds));
    timer_->async_wait([clock = clock_](std::error_code ec) {
        if (ec) return;
        clock->expired = true;
        clock->cancel.emit(asio::cancellation_type::terminal);
    });
}

awaitable<std::error_code> clockedWait(tcp::socket& sock, tcp::socket::wait_type what,
                                       DialClock* clock) {
    if (!clock) {
        auto [ec] = co_await sock.async_wait(what, nothrow);
        co_return ec;
    }
    if (clock->expired) co_return asio::error::operation_aborted;
    auto [ec] =
        co_await sock.async_wait(what, asio::bind_cancellation_slot(clock->cancel.slot(), nothrow));
    // Detached as soon as the wait is over, so that a late expiry finds
    // nothing to cancel.
    clock->cancel.slot().clear();
    if (!ec && clock->expired) ec = asio::error::operation_aborted;
    co_return ec;
}

awaitable<Result<std::unique_ptr<Conn>>> connectTcp(std::string address, DialClock* clock,
                                                    std::span<const uint8_t> preface) {
    Result<HostAndPort> hostAndPort = splitHostPort(address);
    if (!hostAndPort) co_return ErrorInfo{"dial tcp: " + hostAndPort.error()->text, 0};
    Result<std::vector<tcp::endpoint>> endpoints = co_await resolve(*hostAndPort, false);
    if (!endpoints) co_return ErrorInfo{"dial tcp " + address + ": " + endpoints.error()->text, 0};

    std::error_code last = asio::error::host_not_found;
    for (const tcp::endpoint& endpoint : *endpoints) {
        if (clock && clock->expired) break;
        tcp::socket sock(co_await asio::this_coro::executor);
        std::error_code ec = startConnect(sock, endpoint);
        if (ec == std::errc::operation_in_progress) {
            const std::error_code waited =
                co_await clockedWait(sock, tcp::socket::wait_write, clock);
            ec = waited ? waited : pendingError(sock.native_handle());
        }
        // A backend that refuses the preface is as unreachable as one
        // that refuses the connection.
        if (!ec && !preface.empty()) ec = co_await writePreface(sock, preface, clock);
        if (!ec) co_return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(sock)));
        last = ec;
    }
    co_return *netError("dial", address, last);
}

awaitable<Result<std::unique_ptr<Conn>>> boundDial(std::string address, int32_t timeout,
                                                   ClockedDial dial) {
    if (timeout < 0) co_return timeoutError(address);
    const DialDeadline deadline(co_await asio::this_coro::executor, timeout);
    Result<std::unique_ptr<Conn>> conn = co_await dial(deadline.clock());
    if (!conn && deadline.expired()) co_return timeoutError(address);
    co_return conn;
}

awaitable<Result<std::unique_ptr<Conn>>> dialTcp(std::string address, int32_t timeout,
                                                 std::span<const uint8_t> preface) {
    // Made before the co_await: g++ 12 destroys the temporaries of a co_await
    // expression built from a lambda twice.
    ClockedDial dial = [address, preface](DialClock* clock) {
        return connectTcp(address, clock, preface);
    };
    Result<std::unique_ptr<Conn>> conn =
        co_await boundDial(std::move(address), timeout, std::move(dial));
    co_return conn;
}

}  // namespace wc
