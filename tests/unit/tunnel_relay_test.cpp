// The relay on real loopback sockets. The event loop runs on a thread of its
// own; the test drives the far ends of the connections with blocking sockets
// that give up after a few seconds.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "event/sweep.hpp"
#include "loop_support.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tcp_conn.hpp"

namespace wc {
namespace {

using namespace std::chrono_literals;
using test::connectedPair;
using test::Loop;
using test::Pair;
using test::readToEnd;

// A plain connection that counts itself among the living, and may hide that
// it is plain so that the relay copies through its buffers as it does for TLS
// connections.
class TestConn final : public Conn {
  public:
    TestConn(Socket sock, bool plain, std::atomic<int>& alive)
        : inner_(std::move(sock)), plain_(plain), alive_(alive) {
        ++alive_;
    }
    ~TestConn() override { --alive_; }
    Socket& socket() override { return inner_.socket(); }
    bool plain() const override { return plain_; }
    Progress receive(std::span<char> buf) override { return inner_.receive(buf); }
    Progress transmit(std::span<const char> data) override { return inner_.transmit(data); }
    void close() override { inner_.close(); }

  private:
    TcpConn inner_;
    bool plain_;
    std::atomic<int>& alive_;
};

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A relay between a client pair and a backend pair, started at once on the
// loop; with an idle limit, watched by a sweep on the loop (a test that sets
// one lets the relay finish). A send buffer size, if given, is that of the
// relay's socket to the backend.
struct RelayRig {
    explicit RelayRig(bool zeroCopy, int32_t idleSeconds = 0, int backendSendBuffer = 0) {
        Pair c = connectedPair();
        Pair b = connectedPair();
        if (backendSendBuffer > 0) {
            ::setsockopt(b.near, SOL_SOCKET, SO_SNDBUF, &backendSendBuffer,
                         sizeof backendSendBuffer);
        }
        client = std::move(c.far);
        backend = std::move(b.far);
        loop.call([this, zeroCopy, idleSeconds, clientNear = c.near, backendNear = b.near] {
            if (idleSeconds > 0) sweep.emplace(loop.loop);
            pipeAndClose(
                std::make_unique<TestConn>(test::adopt(clientNear), zeroCopy, alive),
                std::make_unique<TestConn>(test::adopt(backendNear), zeroCopy, alive),
                {.sweep = sweep ? &*sweep : nullptr, .idleSeconds = idleSeconds, .ticket = {}});
        });
    }
    // The far ends close first, so that the relay ends and frees itself
    // before the loop stops.
    ~RelayRig() {
        client.close();
        backend.close();
        EXPECT_TRUE(finished());
        loop.call([&] { sweep.reset(); });
    }
    // True once the relay has ended both directions and let go of both
    // connections.
    bool finished() {
        for (int i = 0; i < 500 && alive > 0; ++i)
            std::this_thread::sleep_for(10ms);
        return alive == 0;
    }

    std::atomic<int> alive{0};
    Loop loop;
    std::optional<Sweep> sweep;  // on the loop
    test::Peer client, backend;
};

class RelayTest : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Copies, RelayTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Splice" : "Buffered"; });

// Sends the pieces of `up` from the client, one write each with `pause`
// after each, and `down` from the backend at once, each far end writing on a
// thread of its own, and gives what arrived at the other ends (backend,
// client). The backend starts reading after `backendWaits`.
std::pair<std::string, std::string> exchangeBothWays(RelayRig& rig,
                                                     const std::vector<std::string>& up,
                                                     const std::string& down,
                                                     std::chrono::milliseconds pause = 0ms,
                                                     std::chrono::milliseconds backendWaits = 0ms) {
    std::size_t upBytes = 0;
    for (const std::string& piece : up)
        upBytes += piece.size();
    std::thread upWriter([&] {
        for (const std::string& piece : up) {
            EXPECT_TRUE(rig.client.writeAll(piece));
            std::this_thread::sleep_for(pause);
        }
    });
    std::thread downWriter([&] { EXPECT_TRUE(rig.backend.writeAll(down)); });
    std::string gotDown;
    std::thread downReader([&] { gotDown = rig.client.readExactly(down.size()); });
    std::this_thread::sleep_for(backendWaits);
    std::string gotUp = rig.backend.readExactly(upBytes);
    upWriter.join();
    downWriter.join();
    downReader.join();
    return {std::move(gotUp), std::move(gotDown)};
}

std::pair<std::string, std::string> exchangeBothWays(RelayRig& rig, const std::string& up,
                                                     const std::string& down) {
    return exchangeBothWays(rig, std::vector<std::string>{up}, down);
}

TEST_P(RelayTest, MovesBytesBothWaysUnchanged) {
    RelayRig rig(GetParam());
    const std::string up = pattern(6 << 20, 1), down = pattern(5 << 20, 2);
    const auto [gotUp, gotDown] = exchangeBothWays(rig, up, down);
    EXPECT_TRUE(gotUp == up) << "client to backend: " << gotUp.size() << " bytes";
    EXPECT_TRUE(gotDown == down) << "backend to client: " << gotDown.size() << " bytes";
}

TEST_P(RelayTest, BackendClosingFirstDeliversWhatItSent) {
    RelayRig rig(GetParam());
    const std::string answer = pattern(300000, 3);
    ASSERT_TRUE(rig.backend.writeAll(answer));
    rig.backend.close();
    EXPECT_TRUE(readToEnd(rig.client) == answer);
    EXPECT_TRUE(rig.finished());
}

TEST_P(RelayTest, ClientHalfCloseEndsTheRelay) {
    RelayRig rig(GetParam());
    ASSERT_TRUE(rig.client.writeAll("request"));
    rig.client.shutdownSend();
    // The backend sees the request and then its connection closed; the
    // client never gets an answer, only the end of its connection.
    EXPECT_EQ(readToEnd(rig.backend), "request");
    EXPECT_TRUE(rig.finished());
    (void)rig.backend.writeAll("answer");
    EXPECT_EQ(readToEnd(rig.client), "");
}

TEST_P(RelayTest, ClientResetEndsTheRelay) {
    RelayRig rig(GetParam());
    const linger hard{1, 0};
    ::setsockopt(rig.client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    rig.client.close();
    EXPECT_TRUE(rig.finished());
    EXPECT_EQ(readToEnd(rig.backend), "");
}

TEST_P(RelayTest, IdleLimitEndsARelayWhereNothingMoves) {
    RelayRig rig(GetParam(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readToEnd(rig.backend), "");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took.count(), 1.0);
    EXPECT_LT(took.count(), 3.0);
    EXPECT_EQ(readToEnd(rig.client), "");
    EXPECT_TRUE(rig.finished());
}

TEST_P(RelayTest, IdleLimitKeepsARelayWhereBytesMove) {
    RelayRig rig(GetParam(), 1);
    // Each direction alone for longer than the limit, a byte every 200 ms:
    // either one keeps the relay.
    for (test::Peer* from : {&rig.client, &rig.backend}) {
        test::Peer& to = from == &rig.client ? rig.backend : rig.client;
        for (int i = 0; i < 12; ++i) {
            const std::string one(1, static_cast<char>('a' + i));
            ASSERT_TRUE(from->writeAll(one));
            ASSERT_EQ(to.readExactly(1), one) << "byte " << i;
            std::this_thread::sleep_for(200ms);
        }
    }
    rig.client.close();
    EXPECT_TRUE(rig.finished());
}

TEST_P(RelayTest, SmallMessagesAroundBulkKeepTheirOrder) {
    // Little room towards the backend, and a backend that reads nothing at
    // first, so that writes out of the relay come up short whatever way the
    // chunk goes.
    RelayRig rig(GetParam(), 0, 8 * 1024);
    const int small = 32 * 1024;
    ::setsockopt(rig.backend.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Many small messages, one write each, with pauses so that the relay
    // finds most of them alone; then sizes around the relay's small chunk
    // and far past it.
    std::vector<std::string> messages;
    const auto add = [&](std::size_t size) {
        messages.push_back(pattern(size, static_cast<unsigned>(messages.size()) + 10));
    };
    for (int i = 0; i < 60; ++i) {
        for (const std::size_t size : {1, 64, 700, 9000, 3})
            add(size);
    }
    for (const std::size_t size : {16383, 16384, 16385, 40000, 5, 1 << 20, 64, 3})
        add(size);
    std::string up;
    for (const std::string& message : messages)
        up += message;
    const std::string down = pattern(4 << 20, 6);
    const auto [gotUp, gotDown] = exchangeBothWays(rig, messages, down, 1ms, 200ms);
    EXPECT_TRUE(gotUp == up) << "client to backend: " << gotUp.size() << " bytes";
    EXPECT_TRUE(gotDown == down) << "backend to client: " << gotDown.size() << " bytes";
}

TEST(Relay, WithoutPipesCopiesThroughBuffers) {
    RelayRig rig(true);
    // No descriptor left for a pipe: every chunk of the plain relay then goes
    // through a lent buffer.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::string up = pattern(3 << 20, 4), down = pattern(2 << 20, 5);
    const auto [gotUp, gotDown] = exchangeBothWays(rig, up, down);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(gotUp == up) << gotUp.size();
    EXPECT_TRUE(gotDown == down) << gotDown.size();
    rig.client.close();
    EXPECT_TRUE(rig.finished());
}

// Acts as a TLS session does when a read must send first (the answer to a
// key update) while its socket is full: the first read that finds the socket
// full for writing waits for room instead, on the socket whose room the
// other direction waits for already.
class ReadThatWrites final : public Conn {
  public:
    ReadThatWrites(Socket sock, std::atomic<int>& alive) : inner_(std::move(sock)), alive_(alive) {
        ++alive_;
    }
    ~ReadThatWrites() override { --alive_; }
    Socket& socket() override { return inner_.socket(); }
    bool plain() const override { return false; }
    Progress receive(std::span<char> buf) override {
        if (!waited_ && socket().isOpen() && !socket().ready(Direction::Write)) {
            waited_ = true;
            return Progress::waitFor(Direction::Write);
        }
        return inner_.receive(buf);
    }
    Progress transmit(std::span<const char> data) override { return inner_.transmit(data); }
    void close() override { inner_.close(); }

  private:
    TcpConn inner_;
    std::atomic<int>& alive_;
    bool waited_ = false;
};

TEST(Relay, AReadWaitingForRoomLeavesTheWriteItsWait) {
    std::atomic<int> alive{0};
    Loop loop;
    Pair c = connectedPair();
    Pair b = connectedPair();
    const int small = 64 * 1024;
    ::setsockopt(b.near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(b.far.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    test::Peer client = std::move(c.far), backend = std::move(b.far);
    loop.call([&, clientNear = c.near, backendNear = b.near] {
        pipeAndClose(std::make_unique<TestConn>(test::adopt(clientNear), false, alive),
                     std::make_unique<ReadThatWrites>(test::adopt(backendNear), alive));
    });
    // The upload fills the backend's socket; a byte from the backend then
    // makes its read wait for room there too.
    const std::string up = pattern(2 << 20, 6);
    std::thread writer([&] { (void)client.writeAll(up); });
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(backend.writeAll("x"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(backend.readExactly(up.size()).size(), up.size());
    EXPECT_EQ(client.readExactly(1), "x");
    writer.join();
    client.close();
    backend.close();
    for (int i = 0; i < 500 && alive > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace wc
