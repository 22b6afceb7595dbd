#include "tunnel/conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/nonblocking.hpp"
#include "tunnel/address.hpp"

namespace wc {
namespace {

using asio::awaitable;
using asio::ip::tcp;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 15;

// "<op> tcp <text>: <reason>", the reason in lower case as the system's
// other error texts are.
Error netError(std::string_view op, std::string_view text, const std::error_code& ec) {
    std::string reason = ec.message();
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
    const int code = ec.category() == std::system_category() ? ec.value() : 0;
    return makeError(std::string(op) + " tcp " + std::string(text) + ": " + reason, code);
}

// No-delay and keep-alive probes after 15 seconds of silence, every 15
// seconds. Set on a listening socket, they are inherited by every connection
// it accepts.
std::error_code tuneOptions(int fd) {
    const struct {
        int level, name, value;
    } options[] = {{IPPROTO_TCP, TCP_NODELAY, 1},
                   {SOL_SOCKET, SO_KEEPALIVE, 1},
                   {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds},
                   {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds}};
    for (const auto& o : options) {
        if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
            return {errno, std::system_category()};
        }
    }
    return {};
}

// The addresses a host stands for; `passive` when they are to be listened on.
// An empty host is every local address for a listener and the local system
// for a dial.
awaitable<Result<std::vector<tcp::endpoint>>> resolve(const HostAndPort& hp, bool passive) {
    using Endpoints = std::vector<tcp::endpoint>;
    if (hp.host.empty()) {
        if (passive) co_return Endpoints{{asio::ip::address_v6::any(), hp.port}};
        co_return Endpoints{{asio::ip::address_v4::loopback(), hp.port},
                            {asio::ip::address_v6::loopback(), hp.port}};
    }
    std::error_code ec;
    const asio::ip::address literal = asio::ip::make_address(hp.host, ec);
    if (!ec) co_return Endpoints{{literal, hp.port}};

    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto flags = tcp::resolver::numeric_service;
    if (passive) flags |= tcp::resolver::passive;
    auto [rec, results] =
        co_await resolver.async_resolve(hp.host, std::to_string(hp.port), flags, nothrow);
    if (rec) co_return ErrorInfo{"lookup " + hp.host + ": " + rec.message(), 0};
    Endpoints eps;
    for (const auto& entry : results)
        eps.push_back(entry.endpoint());
    co_return eps;
}

// Connections a listener takes one after another, while they are waiting,
// before it lets its loop run other work.
constexpr unsigned kAcceptBurst = 16;

class TcpListener final : public Listener {
  public:
    TcpListener(tcp::acceptor acceptor, std::string text)
        : acceptor_(std::move(acceptor)),
          protocol_(acceptor_.local_endpoint().protocol()),
          text_(std::move(text)) {}

    awaitable<Result<AcceptedSocket>> accept() override {
        // A listener that always finds a connection waiting, or always fails
        // (no descriptors left), would otherwise keep its loop from the
        // relays there, and so from the closes that free descriptors.
        if (unyielded_ >= kAcceptBurst) {
            unyielded_ = 0;
            co_await asio::post(acceptor_.get_executor(), asio::use_awaitable);
        }
        for (;;) {
            // The relay options came with the listener's own.
            const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                ++unyielded_;
                co_return AcceptedSocket(fd, protocol_);
            }
            // A connection that ended while it waited is no one's concern.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                unyielded_ = kAcceptBurst;
                co_return *netError("accept", text_, {errno, std::system_category()});
            }
            unyielded_ = 0;
            auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, nothrow);
            if (ec) co_return *netError("accept", text_, ec);
        }
    }

    Result<std::unique_ptr<Conn>> adopt(AcceptedSocket sock,
                                        const asio::any_io_executor& ex) override {
        std::error_code ec;
        tcp::socket adopted = sock.adopt(ex, ec);
        if (ec) return *netError("accept", text_, ec);
        return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(adopted)));
    }

  private:
    tcp::acceptor acceptor_;
    tcp protocol_;
    std::string text_;
    unsigned unyielded_ = 0;  // connections taken since the loop last ran other work
};

std::error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
    std::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) return ec;
    // An unspecified IPv6 address takes IPv4 connections as well.
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) return ec;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) ec = tuneOptions(acceptor.native_handle());
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    // Connections are taken with accept4 until none is waiting.
    if (!ec) acceptor.non_blocking(true, ec);
    return ec;
}

// Opens a non-blocking socket tuned for relaying and starts connecting it:
// no error when connected at once, operation_in_progress while the
// connection is being made. Opened by the event loop rather than assigned to
// it, the socket is known to be its own: closing it needs no separate
// removal from the loop's epoll set, and no wait switches it to
// non-blocking again.
std::error_code startConnect(tcp::socket& sock, const tcp::endpoint& ep) {
    std::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) sock.non_blocking(true, ec);
    if (!ec) ec = tuneOptions(sock.native_handle());
    if (ec) {
        std::error_code ignored;
        sock.close(ignored);
        return ec;
    }
    if (::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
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

ErrorInfo timeoutError(std::string_view text) {
    return {"dial tcp " + std::string(text) + ": i/o timeout", ETIMEDOUT};
}

}  // namespace

awaitable<std::error_code> TcpConn::waitReadable() {
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, nothrow);
    co_return ec;
}

awaitable<IoResult> TcpConn::readSome(std::span<char> buf) {
    const platform::Moved in = platform::receiveSome(sock_.native_handle(), buf);
    if (in.wouldBlock()) co_return IoResult{asio::error::would_block};
    co_return IoResult{in.code(), in.bytes};
}

awaitable<std::error_code> TcpConn::writeAll(std::span<const char> data) {
    while (!data.empty()) {
        const platform::Moved out = platform::sendSome(sock_.native_handle(), data);
        if (out.wouldBlock()) {
            auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, nothrow);
            if (ec) co_return ec;
        } else if (out.error) {
            co_return out.code();
        }
        data = data.subspan(out.bytes);
    }
    co_return std::error_code{};
}

AcceptedSocket::~AcceptedSocket() {
    if (fd_ >= 0) ::close(fd_);
}

tcp::socket AcceptedSocket::adopt(const asio::any_io_executor& ex, std::error_code& ec) {
    tcp::socket sock(ex);
    sock.assign(protocol_, fd_, ec);
    if (!ec) fd_ = -1;
    return sock;
}

void TcpConn::close() {
    std::error_code ignored;
    sock_.close(ignored);
}

awaitable<Result<std::unique_ptr<Listener>>> listenTcp(std::string text) {
    Result<HostAndPort> hp = splitHostPort(text);
    if (!hp) co_return ErrorInfo{"listen tcp: " + hp.error()->text, 0};
    Result<std::vector<tcp::endpoint>> eps = co_await resolve(*hp, true);
    if (!eps) co_return ErrorInfo{"listen tcp " + text + ": " + eps.error()->text, 0};
    if (eps->empty()) co_return *netError("listen", text, asio::error::host_not_found);

    // A host name listens on one of its addresses, IPv4 first.
    tcp::endpoint ep = eps->front();
    for (const tcp::endpoint& candidate : *eps) {
        if (candidate.address().is_v4()) {
            ep = candidate;
            break;
        }
    }
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    std::error_code ec = openAcceptor(acceptor, ep);
    if (ec == asio::error::address_family_not_supported && hp->host.empty()) {
        // Without IPv6, every local address means every IPv4 address.
        acceptor = tcp::acceptor(co_await asio::this_coro::executor);
        ec = openAcceptor(acceptor, {asio::ip::address_v4::any(), hp->port});
    }
    if (ec) co_return *netError("listen", text, ec);
    co_return std::unique_ptr<Listener>(
        std::make_unique<TcpListener>(std::move(acceptor), std::move(text)));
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

awaitable<Result<std::unique_ptr<Conn>>> connectTcp(std::string text, DialClock* clock) {
    Result<HostAndPort> hp = splitHostPort(text);
    if (!hp) co_return ErrorInfo{"dial tcp: " + hp.error()->text, 0};
    Result<std::vector<tcp::endpoint>> eps = co_await resolve(*hp, false);
    if (!eps) co_return ErrorInfo{"dial tcp " + text + ": " + eps.error()->text, 0};

    std::error_code last = asio::error::host_not_found;
    for (const tcp::endpoint& ep : *eps) {
        if (clock && clock->expired) break;
        tcp::socket sock(co_await asio::this_coro::executor);
        std::error_code ec = startConnect(sock, ep);
        if (ec == std::errc::operation_in_progress) {
            const std::error_code waited =
                co_await clockedWait(sock, tcp::socket::wait_write, clock);
            ec = waited ? waited : pendingError(sock.native_handle());
        }
        if (!ec) co_return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(sock)));
        last = ec;
    }
    co_return *netError("dial", text, last);
}

awaitable<Result<std::unique_ptr<Conn>>> boundDial(std::string text, int32_t timeout,
                                                   ClockedDial dial) {
    if (timeout < 0) co_return timeoutError(text);
    if (timeout == 0) {
        Result<std::unique_ptr<Conn>> conn = co_await dial(nullptr);
        co_return conn;
    }
    // The expiry handler shares the clock, so that it may run after the dial
    // is over.
    auto clock = std::make_shared<DialClock>();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(timeout));
    timer.async_wait([clock](std::error_code ec) {
        if (ec) return;
        clock->expired = true;
        clock->cancel.emit(asio::cancellation_type::terminal);
    });
    Result<std::unique_ptr<Conn>> conn = co_await dial(clock.get());
    if (!conn && clock->expired) co_return timeoutError(text);
    co_return conn;
}

awaitable<Result<std::unique_ptr<Conn>>> dialTcp(std::string text, int32_t timeout) {
    // Made before the co_await: g++ 12 destroys the temporaries of a co_await
    // expression built from a lambda twice.
    ClockedDial dial = [text](DialClock* clock) { return connectTcp(text, clock); };
    Result<std::unique_ptr<Conn>> conn =
        co_await boundDial(std::move(text), timeout, std::move(dial));
    co_return conn;
}

}  // namespace wc
