#include "tunnel/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include "tunnel/address.hpp"
#include "tunnel/tcp_conn.hpp"

namespace wc {
namespace {

using asio::awaitable;
using asio::ip::tcp;

// Connections a listener takes one after another, while they are waiting,
// before it lets its loop run other work.
constexpr unsigned kAcceptBurst = 16;

class TcpListener final : public Listener {
  public:
    TcpListener(tcp::acceptor acceptor, std::string address)
        : acceptor_(std::move(acceptor)),
          protocol_(acceptor_.local_endpoint().protocol()),
          address_(std::move(address)) {}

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
                co_return *netError("accept", address_, {errno, std::system_category()});
            }
            unyielded_ = 0;
            auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, nothrow);
            if (ec) co_return *netError("accept", address_, ec);
        }
    }

    void close() override {
        std::error_code ignored;
        acceptor_.close(ignored);
    }

  private:
    tcp::acceptor acceptor_;
    tcp protocol_;
    std::string address_;
    unsigned unyielded_ = 0;  // connections taken since the loop last ran other work
};

std::error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    // An unspecified IPv6 address takes IPv4 connections as well.
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) return ec;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) ec = tuneOptions(acceptor.native_handle());
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    // Connections are taken with accept4 until none is waiting.
    if (!ec) acceptor.non_blocking(true, ec);
    return ec;
}

}  // namespace

AcceptedSocket::~AcceptedSocket() {
    if (fd_ >= 0) ::close(fd_);
}

tcp::socket AcceptedSocket::adopt(const asio::any_io_executor& ex, std::error_code& ec) {
    tcp::socket sock(ex);
    sock.assign(protocol_, fd_, ec);
    if (!ec) fd_ = -1;
    return sock;
}

Result<std::unique_ptr<Conn>> adoptTcp(AcceptedSocket sock, const asio::any_io_executor& ex,
                                       std::string_view address) {
    std::error_code ec;
    tcp::socket adopted = sock.adopt(ex, ec);
    if (ec) return *netError("accept", address, ec);
    return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(adopted)));
}

awaitable<Result<std::unique_ptr<Listener>>> listenTcp(std::string address) {
    Result<HostAndPort> hostAndPort = splitHostPort(address);
    if (!hostAndPort) co_return ErrorInfo{"listen tcp: " + hostAndPort.error()->text, 0};
    Result<std::vector<tcp::endpoint>> endpoints = co_await resolve(*hostAndPort, true);
    if (!endpoints)
        co_return ErrorInfo{"listen tcp " + address + ": " + endpoints.error()->text, 0};
    if (endpoints->empty()) co_return *netError("listen", address, asio::error::host_not_found);

    // A host name listens on one of its addresses, IPv4 first.
    tcp::endpoint endpoint = endpoints->front();
    for (const tcp::endpoint& candidate : *endpoints) {
        if (candidate.address().is_v4()) {
            endpoint = candidate;
            break;
        }
    }
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    std::error_code ec = openAcceptor(acceptor, endpoint);
    if (ec == asio::error::address_family_not_supported && hostAndPort->host.empty()) {
        // Without IPv6, every local address means every IPv4 address.
        acceptor = tcp::acceptor(co_await asio::this_coro::executor);
        ec = openAcceptor(acceptor, {asio::ip::address_v4::any(), hostAndPort->port});
    }
    if (ec) co_return *netError("listen", address, ec);
    co_return std::unique_ptr<Listener>(
        std::make_unique<TcpListener>(std::move(acceptor), std::move(address)));
}

}  // namespace wc
