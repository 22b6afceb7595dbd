// The socket calls and options that differ between systems: socket
// addresses of either family, a non-blocking close-on-exec socket, accept
// with the same flags, TCP keep-alive timing, reuse of a listening address,
// and descriptors received close-on-exec. Each call gives the system's error
// as a std::error_code of the system category, or, for the calls that give a
// descriptor, -1 with errno set.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace wc::platform {

// An IPv4 or IPv6 socket address.
class SocketAddress {
  public:
    SocketAddress() = default;
    // From what the system gave (`length` bytes at `address`).
    SocketAddress(const sockaddr* address, socklen_t length);

    // Every local address (IPv6, which takes IPv4 too where the socket
    // allows it, see dualStack), and the loopback address, of each family.
    static SocketAddress anyV4(uint16_t port);
    static SocketAddress anyV6(uint16_t port);
    static SocketAddress loopbackV4(uint16_t port);
    static SocketAddress loopbackV6(uint16_t port);
    // A numeric address ("192.0.2.1", "2001:db8::1", "fe80::1%eth0"), or
    // nothing when `host` is no such text.
    static std::optional<SocketAddress> parse(std::string_view host, uint16_t port);

    int family() const { return storage_.ss_family; }
    bool isV4() const { return family() == AF_INET; }
    // The IPv6 address that stands for every local address.
    bool isUnspecifiedV6() const;
    void setPort(uint16_t port);

    const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t size() const { return length_; }

  private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

// A non-blocking, close-on-exec stream socket of `family` (TCP, or a unix
// domain socket for AF_UNIX): its descriptor, or -1 with errno set.
int openStreamSocket(int family);

// A listening TCP socket on `address`, non-blocking and close-on-exec: an
// unspecified IPv6 address takes IPv4 connections as well, and an address
// that closed connections still hold may be bound again at once. `tune`,
// where given, sets options before the socket binds, so that every
// connection it takes inherits them. Its descriptor, or -1 with errno set.
int listenStream(const SocketAddress& address, std::error_code (*tune)(int) = nullptr);

// Takes the next connection waiting on the listening socket `fd`,
// non-blocking and close-on-exec: its descriptor, or -1 with errno set.
int acceptConnection(int fd);

// Lets a listening socket bind an address that connections closed a moment
// ago still hold (never one that another socket listens on).
std::error_code reuseAddress(int fd);
// Lets an IPv6 socket bound to every local address take IPv4 too.
std::error_code dualStack(int fd);
// Sends segments at once, without waiting to fill them.
std::error_code noDelay(int fd);
// Keep-alive probes after `idleSeconds` of silence, then every
// `intervalSeconds`.
std::error_code keepAlive(int fd, int idleSeconds, int intervalSeconds);

// recvmsg(2) once, a descriptor that comes with the message close-on-exec.
ssize_t receiveMessage(int fd, msghdr* message);

// Sends `data` as one message on `fd` and, when `passed` is not -1, that
// descriptor with it (SCM_RIGHTS); no SIGPIPE, interruptions retried. Gives
// the error, none when sent.
std::error_code sendMessage(int fd, std::string_view data, int passed = -1);

}  // namespace wc::platform
