/*
 * Makes and tunes sockets so that callers get non-blocking, close-on-exec descriptors and one
 * style of error on each system. Where socket() or accept4() takes the flags they are given there;
 * elsewhere withFlags() adds them afterwards. listenStream() ties the parts together: open, set
 * options, bind, listen, and close again on failure. Addresses are built by v4() and v6() from
 * ports in host byte order and kept in storage large enough for either family.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace wc::platform {
namespace {

// Reads errno, so it has to come directly after the failed call, before another call can overwrite
// it.
std::error_code lastError() {
    return {errno, std::system_category()};
}

std::error_code setOption(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return lastError();
    return {};
}

// Where the system cannot give a descriptor its flags with the call that
// makes it: set them after, on a descriptor nobody else has seen yet.
[[maybe_unused]] int withFlags(int fd) {
    // A failed socket() or accept() passes straight through with its errno untouched.
    if (fd < 0) return fd;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        // close() may change errno, and the caller needs the reason that fcntl() failed.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

SocketAddress v4(in_addr_t address, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(address);
    return {reinterpret_cast<const sockaddr*>(&in), sizeof in};
}

// Unlike in v4(), the address is already in network byte order, so only the port is converted. A
// scope of 0 names no interface.
SocketAddress v6(const in6_addr& address, uint16_t port, uint32_t scope = 0) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    in.sin6_addr = address;
    in.sin6_scope_id = scope;
    return {reinterpret_cast<const sockaddr*>(&in), sizeof in};
}

// An interface's name or number after the '%' of an IPv6 address.
std::optional<uint32_t> scopeOf(const std::string& scope) {
    // A name is tried first, as if_nametoindex() gives 0 for an unknown one. Otherwise the whole
    // text must be a number that fits 32 bits: "3" gives 3, while "3x" and an empty text are
    // refused. The number is not checked against the interfaces that exist.
    if (const unsigned index = ::if_nametoindex(scope.c_str())) return index;
    uint32_t number = 0;
    const auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), number);
    if (scope.empty() || ec != std::errc() || end != scope.data() + scope.size()) return {};
    return number;
}

}  // namespace

// A length beyond the storage is cut to its size, which keeps the copy in bounds.
SocketAddress::SocketAddress(const sockaddr* address, socklen_t length)
    : length_(std::min<socklen_t>(length, sizeof storage_)) {
    std::memcpy(&storage_, address, length_);
}

SocketAddress SocketAddress::anyV4(uint16_t port) {
    return v4(INADDR_ANY, port);
}

SocketAddress SocketAddress::anyV6(uint16_t port) {
    return v6(in6addr_any, port);
}

SocketAddress SocketAddress::loopbackV4(uint16_t port) {
    return v4(INADDR_LOOPBACK, port);
}

SocketAddress SocketAddress::loopbackV6(uint16_t port) {
    return v6(in6addr_loopback, port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view host, uint16_t port) {
    // inet_pton() needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    in_addr in4{};
    if (::inet_pton(AF_INET, text.c_str(), &in4) == 1) return v4(ntohl(in4.s_addr), port);
    // "fe80::1%eth0" is split into "fe80::1" and "eth0", because inet_pton() does not take the
    // scope. Without a '%' the position is npos and substr() keeps the whole text.
    const std::size_t percent = text.find('%');
    in6_addr in6{};
    if (::inet_pton(AF_INET6, text.substr(0, percent).c_str(), &in6) != 1) return {};
    if (percent == std::string::npos) return v6(in6, port);
    const std::optional<uint32_t> scope = scopeOf(text.substr(percent + 1));
    if (!scope) return {};
    return v6(in6, port, *scope);
}

bool SocketAddress::isUnspecifiedV6() const {
    if (family() != AF_INET6) return false;
    const auto& in = reinterpret_cast<const sockaddr_in6&>(storage_);
    return IN6_IS_ADDR_UNSPECIFIED(&in.sin6_addr);
}

// An address of another family, such as an empty one, is left as it is.
void SocketAddress::setPort(uint16_t port) {
    if (isV4()) {
        reinterpret_cast<sockaddr_in&>(storage_).sin_port = htons(port);
    } else if (family() == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(storage_).sin6_port = htons(port);
    }
}

int openStreamSocket(int family) {
    const int protocol = family == AF_UNIX ? 0 : IPPROTO_TCP;
#ifdef SOCK_NONBLOCK
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
#else
    return withFlags(::socket(family, SOCK_STREAM, protocol));
#endif
}

int listenStream(const SocketAddress& address, std::error_code (*tune)(int)) {
    const int fd = openStreamSocket(address.family());
    if (fd < 0) return -1;
    std::error_code ec;
    // Each step runs only if none before it failed, so `ec` keeps the first error. The options
    // come before bind(), which is when address reuse and IPv4 sharing take effect.
    if (address.isUnspecifiedV6()) ec = dualStack(fd);
    if (!ec) ec = reuseAddress(fd);
    if (!ec && tune) ec = tune(fd);
    if (!ec && (::bind(fd, address.data(), address.size()) != 0 || ::listen(fd, SOMAXCONN) != 0))
        ec = std::error_code(errno, std::system_category());
    if (!ec) return fd;
    ::close(fd);
    // Set after close(), which could have overwritten it; callers read the reason from errno.
    errno = ec.value();
    return -1;
}

int acceptConnection(int fd) {
#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    return withFlags(::accept(fd, nullptr, nullptr));
#endif
}

std::error_code reuseAddress(int fd) {
    return setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

std::error_code dualStack(int fd) {
    return setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
}

std::error_code noDelay(int fd) {
    return setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

// Stops at the first option refused, leaving those before it set. Where the system has no option
// for a timing, its own default holds.
std::error_code keepAlive(int fd, int idleSeconds, int intervalSeconds) {
    if (std::error_code ec = setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return ec;
#if defined(TCP_KEEPIDLE)
    if (std::error_code ec = setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds)) return ec;
#elif defined(TCP_KEEPALIVE)
    if (std::error_code ec = setOption(fd, IPPROTO_TCP, TCP_KEEPALIVE, idleSeconds)) return ec;
#endif
#if defined(TCP_KEEPINTVL)
    if (std::error_code ec = setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds)) return ec;
#else
    (void)intervalSeconds;
#endif
    return {};
}

ssize_t receiveMessage(int fd, msghdr* message) {
#ifdef MSG_CMSG_CLOEXEC
    return ::recvmsg(fd, message, MSG_CMSG_CLOEXEC);
#else
    const ssize_t got = ::recvmsg(fd, message, 0);
    if (got < 0) return got;
    for (cmsghdr* header = CMSG_FIRSTHDR(message); header; header = CMSG_NXTHDR(message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // One header can carry several descriptors: two of 4 bytes each leave 8 bytes after the
        // header, so the count is 2.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed;
            // Copied rather than read through an int pointer, as the data need not be aligned for
            // one.
            std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
            ::fcntl(passed, F_SETFD, FD_CLOEXEC);
        }
    }
    return got;
#endif
}

std::error_code sendMessage(int fd, std::string_view data, int passed) {
    msghdr msg{};
    // iovec has no const form because receiving uses it too; sendmsg() only reads the data.
    iovec part{const_cast<char*>(data.data()), data.size()};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // Without a descriptor the control fields stay zero, so the message carries data alone.
    if (passed >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&msg);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the padding at the end, which CMSG_SPACE counts in the buffer's
        // size.
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
    }
    while (::sendmsg(fd, &msg, MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) return {errno, std::system_category()};
    }
    return {};
}

}  // namespace wc::platform
