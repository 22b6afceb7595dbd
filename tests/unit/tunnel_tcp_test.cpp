// The plain TCP connection, listener and dial on real loopback sockets: what
// a read gives, the options every relayed connection gets, and the texts of
// their failures.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <string>

#include "loop_support.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/tcp_conn.hpp"

namespace wc {
namespace {

using test::Loop;

// If the option can't be read, the result stays -1, a value no caller here expects, so a failed
// lookup fails the comparison instead of passing as a setting.
int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
}

// Reads the settings back from the kernel through the descriptor, so the connection must still be
// open. Accepted and dialed connections are held to the same values.
void expectRelayOptions(Conn& conn) {
    const int fd = conn.socket().fd();
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

// Walks one connection through its read outcomes in order: Wait while empty, Moved with the bytes,
// Wait once drained, End after the peer's half-close.
TEST(TunnelConn, ReceiveGivesWhatIsReadyThenWaitsThenTheEnd) {
    Loop loop;
    test::Pair pair = test::connectedPair();
    std::unique_ptr<TcpConn> near = test::nearConn(loop, pair.near);
    TcpConn& conn = *near;
    char buf[64];
    // Each read runs on the loop's thread. The call returns only with the result, so the test can
    // then look at buf without a lock.
    const auto receive = [&] { return loop.call([&] { return conn.receive(buf); }); };
    EXPECT_EQ(receive().outcome, Progress::Wait);
    ASSERT_EQ(::send(pair.far.fd(), "ready", 5, 0), 5);
    // A false result means no error: the socket became readable. Without this wait the read could
    // run before the bytes arrive and give Wait again.
    ASSERT_FALSE(test::waitReady(loop, conn, Direction::Read));
    const Progress got = receive();
    ASSERT_EQ(got.outcome, Progress::Moved);
    EXPECT_EQ(std::string(buf, got.bytes), "ready");
    EXPECT_EQ(receive().outcome, Progress::Wait);
    pair.far.shutdownSend();
    ASSERT_FALSE(test::waitReady(loop, conn, Direction::Read));
    EXPECT_EQ(receive().outcome, Progress::End);
    // The connection goes on the loop's thread, where it was used, while the loop still runs.
    loop.call([&] { near.reset(); });
}

TEST(TunnelConn, AcceptedAndDialedConnectionsAreTuned) {
    Loop loop;
    const uint16_t port = test::freePort();
    const std::string text = "127.0.0.1:" + std::to_string(port);
    Result<std::unique_ptr<Listener>> listener = loop.run([&] { return listenTcp(text); });
    ASSERT_TRUE(listener.ok()) << listener.error()->text;

    // The kernel completes this connect from the listen backlog, so the blocking call returns
    // although accept has not run yet.
    const test::Peer peer = test::Peer::connect(port);
    ASSERT_GE(peer.fd(), 0);
    Result<AcceptedSocket> taken = loop.run([&] { return (*listener)->accept(); });
    ASSERT_TRUE(taken.ok()) << taken.error()->text;
    Result<std::unique_ptr<Conn>> accepted =
        loop.call([&] { return adoptTcp(std::move(*taken), loop.loop, text); });
    ASSERT_TRUE(accepted.ok()) << accepted.error()->text;
    expectRelayOptions(**accepted);

    const test::LoopbackListener backend;
    const std::string backendText = "127.0.0.1:" + std::to_string(backend.port());
    // Zero does not expire at once, as a negative timeout does. Dials with and without a positive
    // limit must both leave the socket tuned.
    for (int32_t timeout : {0, 5}) {
        Result<std::unique_ptr<Conn>> dialed =
            loop.run([&] { return dialTcp(backendText, timeout); });
        ASSERT_TRUE(dialed.ok()) << dialed.error()->text;
        expectRelayOptions(**dialed);
        loop.call([&] { dialed->reset(); });
    }
    loop.call([&] {
        accepted->reset();
        listener->reset();
    });
}

// The first listener must stay open during the second attempt, since it is what holds the address.
TEST(TunnelConn, SecondListenerOnOneAddressFails) {
    Loop loop;
    const std::string text = "127.0.0.1:" + std::to_string(test::freePort());
    Result<std::unique_ptr<Listener>> first = loop.run([&] { return listenTcp(text); });
    ASSERT_TRUE(first.ok()) << first.error()->text;
    Result<std::unique_ptr<Listener>> second = loop.run([&] { return listenTcp(text); });
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error()->text, "listen tcp " + text + ": address already in use");
    loop.call([&] { first->reset(); });
}

TEST(TunnelConn, DialFailures) {
    Loop loop;
    const test::LoopbackListener live;
    const std::string liveText = "127.0.0.1:" + std::to_string(live.port());
    const std::string deadText = "127.0.0.1:" + std::to_string(test::freePort());
    struct Case {
        std::string text;
        int32_t timeout;
        std::string want;
    };
    // Failures after parsing name the address right behind "dial tcp"; parse failures put it
    // behind "address". Port 70000 is above 65535, and in the last row the first closing bracket
    // is followed by another bracket, not a colon. A refusal within the 3 second limit must still
    // read as a refusal.
    const Case cases[] = {
        // A negative timeout has passed already, even for a backend that answers.
        {liveText, -1, "dial tcp " + liveText + ": i/o timeout"},
        {deadText, 0, "dial tcp " + deadText + ": connection refused"},
        {deadText, 3, "dial tcp " + deadText + ": connection refused"},
        {"127.0.0.1:70000", 0, "dial tcp: address 127.0.0.1:70000: invalid port"},
        {"[[::1]]:80", 0, "dial tcp: address [[::1]]:80: missing port in address"},
    };
    for (const Case& c : cases) {
        Result<std::unique_ptr<Conn>> dialed = loop.run([&] { return dialTcp(c.text, c.timeout); });
        ASSERT_FALSE(dialed.ok()) << c.text;
        EXPECT_EQ(dialed.error()->text, c.want);
    }
}

}  // namespace
}  // namespace wc
