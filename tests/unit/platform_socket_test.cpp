// The socket calls that differ between systems, on real sockets: numeric
// addresses read as the system reads them, and every descriptor they give
// non-blocking and close-on-exec.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstring>
#include <optional>
#include <string>

#include "platform/socket.hpp"

namespace wc::platform {
namespace {

// Status flags and descriptor flags are separate sets read by separate fcntl commands, so the two
// properties have to be looked up apart.
bool nonBlockingAndCloseOnExec(int fd) {
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) && (::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(SocketAddress, ReadsNumericAddressesOnly) {
    struct Case {
        const char* host;
        int family;  // 0: not a numeric address
    };
    for (const Case c :
         {Case{"127.0.0.1", AF_INET}, Case{"::1", AF_INET6}, Case{"::ffff:192.0.2.1", AF_INET6},
          Case{"fe80::1%1", AF_INET6}, Case{"localhost", 0}, Case{"127.1", 0}, Case{"1.2.3.4.5", 0},
          Case{"::1%", 0}, Case{"", 0}, Case{"[::1]", 0}}) {
        const std::optional<SocketAddress> read = SocketAddress::parse(c.host, 443);
        // A refused text counts as family 0, so one comparison covers both the refusals and the
        // family of an accepted address.
        EXPECT_EQ(read ? read->family() : 0, c.family) << c.host;
        if (!read) continue;
        char text[64] = {};
        uint16_t port = 0;
        if (read->isV4()) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(*read->data());
            ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
            port = ntohs(in.sin_port);
        } else {
            const auto& in = reinterpret_cast<const sockaddr_in6&>(*read->data());
            ::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
            port = ntohs(in.sin6_port);
        }
        // inet_ntop prints no zone, so only as much of the input is compared as it printed:
        // "fe80::1%1" is cut to its first seven characters, "fe80::1".
        EXPECT_EQ(std::string(c.host).substr(0, std::strlen(text)), text);
        EXPECT_EQ(port, 443) << c.host;
    }
    EXPECT_TRUE(SocketAddress::anyV6(1).isUnspecifiedV6());
    EXPECT_FALSE(SocketAddress::loopbackV6(1).isUnspecifiedV6());
    EXPECT_FALSE(SocketAddress::anyV4(1).isUnspecifiedV6());
}

// A listener, a connection accepted from it, and a descriptor passed over a
// local socket: each comes non-blocking (where that is asked) and
// close-on-exec.
TEST(SocketCalls, DescriptorsComeNonBlockingAndCloseOnExec) {
    const int listening = openStreamSocket(AF_INET);
    ASSERT_GE(listening, 0);
    EXPECT_TRUE(nonBlockingAndCloseOnExec(listening));
    EXPECT_FALSE(reuseAddress(listening));
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one the client
    // has to connect to.
    const SocketAddress loopback = SocketAddress::loopbackV4(0);
    ASSERT_EQ(::bind(listening, loopback.data(), loopback.size()), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length), 0);

    // Nothing has connected yet: a blocking listener would hang here instead of giving -1.
    EXPECT_EQ(acceptConnection(listening), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&bound), length), 0);
    int accepted = -1;
    // At most 500 tries 10 ms apart, about five seconds in all.
    for (int i = 0; i < 500 && accepted < 0; ++i) {
        accepted = acceptConnection(listening);
        if (accepted < 0) ::usleep(10'000);
    }
    ASSERT_GE(accepted, 0);
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so this checks
    // more than the listener's own flags did.
    EXPECT_TRUE(nonBlockingAndCloseOnExec(accepted));
    EXPECT_FALSE(noDelay(accepted));
    EXPECT_FALSE(keepAlive(accepted, 15, 15));

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    ASSERT_FALSE(sendMessage(pair[0], "x", client));  // client is not close-on-exec
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr in{};
    in.msg_iov = &part;
    in.msg_iovlen = 1;
    in.msg_control = control;
    in.msg_controllen = sizeof control;
    ASSERT_EQ(receiveMessage(pair[1], &in), 1);
    int passed = -1;
    std::memcpy(&passed, CMSG_DATA(CMSG_FIRSTHDR(&in)), sizeof passed);
    ASSERT_GE(passed, 0);
    // Close-on-exec belongs to the single descriptor, so the receiving side must set it.
    // Non-blocking mode is shared with the client socket, which blocks, and is not checked.
    EXPECT_TRUE(::fcntl(passed, F_GETFD) & FD_CLOEXEC);
    for (const int fd : {listening, client, accepted, pair[0], pair[1], passed})
        ::close(fd);
}

}  // namespace
}  // namespace wc::platform
