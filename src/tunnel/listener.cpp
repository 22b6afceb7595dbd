#include "tunnel/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "event/lookup.hpp"
#include "platform/socket.hpp"
#include "tunnel/address.hpp"
#include "tunnel/tcp_conn.hpp"

namespace wc {
namespace {

using platform::SocketAddress;

// Connections a listener takes one after another, while they are waiting,
// before it lets its loop run other work.
constexpr unsigned kAcceptBurst = 16;

class TcpListener final : public Listener {
  public:
    TcpListener(Socket listening, std::string address)
        : listening_(std::move(listening)), address_(std::move(address)) {}

    Task<Result<AcceptedSocket>> accept() override {
        // A listener that always finds a connection waiting, or always fails
        // (no descriptors left), would otherwise keep its loop from the
        // relays there, and so from the closes that free descriptors.
        if (unyielded_ >= kAcceptBurst) {
            unyielded_ = 0;
            co_await listening_.loop().yield();
        }
        for (;;) {
            if (!listening_.isOpen())
                co_return *netError("accept", address_, {EBADF, std::system_category()});
            // The relay options came with the listener's own.
            const int fd = platform::acceptConnection(listening_.fd());
            if (fd >= 0) {
                ++unyielded_;
                co_return AcceptedSocket(fd);
            }
            // A connection that ended while it waited is no one's concern.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                unyielded_ = kAcceptBurst;
                co_return *netError("accept", address_, {errno, std::system_category()});
            }
            unyielded_ = 0;
            listening_.blocked(Direction::Read);
            const std::error_code ec = co_await listening_.wait(Direction::Read);
            if (ec) co_return *netError("accept", address_, ec);
        }
    }

    void close() override { listening_.close(); }

  private:
    Socket listening_;
    std::string address_;
    unsigned unyielded_ = 0;  // connections taken since the loop last ran other work
};

// Opens a listening socket on `endpoint`, registered with the loop of the
// calling thread. Connections are taken until none is waiting.
std::error_code openListening(const SocketAddress& endpoint, Socket& out) {
    const int fd = platform::listenStream(endpoint, tuneOptions);
    if (fd < 0) return {errno, std::system_category()};
    return Socket::open(*EventLoop::current(), fd, true, out);
}

}  // namespace

AcceptedSocket::~AcceptedSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::error_code AcceptedSocket::adopt(EventLoop& loop, Socket& out) {
    return Socket::open(loop, std::exchange(fd_, -1), true, out);
}

Result<std::unique_ptr<Conn>> adoptTcp(AcceptedSocket sock, EventLoop& loop,
                                       std::string_view address) {
    Socket adopted;
    if (std::error_code ec = sock.adopt(loop, adopted)) return *netError("accept", address, ec);
    return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(adopted)));
}

Task<Result<std::unique_ptr<Listener>>> listenTcp(std::string address) {
    Result<HostAndPort> hostAndPort = splitHostPort(address);
    if (!hostAndPort) co_return ErrorInfo{"listen tcp: " + hostAndPort.error()->text, 0};
    Result<std::vector<SocketAddress>> endpoints = co_await resolve(*hostAndPort, true);
    if (!endpoints)
        co_return ErrorInfo{"listen tcp " + address + ": " + endpoints.error()->text, 0};
    if (endpoints->empty()) co_return *netError("listen", address, hostNotFound());

    // A host name listens on one of its addresses, IPv4 first.
    SocketAddress endpoint = endpoints->front();
    for (const SocketAddress& candidate : *endpoints) {
        if (candidate.isV4()) {
            endpoint = candidate;
            break;
        }
    }
    Socket listening;
    std::error_code ec = openListening(endpoint, listening);
    if (ec == std::errc::address_family_not_supported && hostAndPort->host.empty()) {
        // Without IPv6, every local address means every IPv4 address.
        ec = openListening(SocketAddress::anyV4(hostAndPort->port), listening);
    }
    if (ec) co_return *netError("listen", address, ec);
    co_return std::unique_ptr<Listener>(
        std::make_unique<TcpListener>(std::move(listening), std::move(address)));
}

}  // namespace wc
