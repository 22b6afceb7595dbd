// The relay's TLS connection on real loopback sockets: a server TlsConn on
// the loop against an OpenSSL client driven by the test, whose records are
// gathered in memory and sent in one write where the test needs them to
// arrive together.
#include <openssl/err.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "loop_support.hpp"
#include "tls/server.hpp"
#include "tls_support.hpp"
#include "tunnel/tls_conn.hpp"

namespace wc {
namespace {

using test::makeCert;
using test::TestCert;

class TlsConnTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ca = new TestCert(makeCert({"CA", {}, true}));
        server = new TestCert(makeCert({"localhost", {"DNS:localhost"}}, ca));
    }
    static void TearDownTestSuite() {
        delete server;
        delete ca;
    }

    // The listen side of the connections under test.
    virtual Tunnel listenSide() const {
        Tunnel t;
        t.Listen.Certs =
            std::vector<CertKeyPair>{{"s.crt", "s.key", server->certPem, server->keyPem, ""}};
        return t;
    }

    void SetUp() override {
        TlsReport report;
        Result<ServerContext> built = buildServerContext(listenSide(), report);
        ASSERT_TRUE(built.ok()) << built.error()->text;
        listener.emplace(std::move(*built));
        clientCtx.reset(SSL_CTX_new(TLS_client_method()));
        ASSERT_NO_FATAL_FAILURE(openConn(conn, far, client));
    }

    // Another connection of the listener: a TlsConn on the loop, the
    // blocking far end of its socket, and a client session over that.
    void openConn(std::unique_ptr<TlsConn>& served, test::Peer& end, SslPtr& peer) {
        test::Pair pair = test::connectedPair();
        end = std::move(pair.far);
        Result<SslPtr> session = listener->newSession(pair.near);
        ASSERT_TRUE(session.ok());
        served = loop.call(
            [&] { return std::make_unique<TlsConn>(test::adopt(pair.near), std::move(*session)); });
        peer.reset(SSL_new(clientCtx.get()));
        SSL_set_fd(peer.get(), end.fd());
    }

    void TearDown() override {
        loop.call([&] { conn.reset(); });
    }

    // Both handshakes, the server's on the loop.
    void handshake() {
        std::thread peer([this] { EXPECT_EQ(SSL_connect(client.get()), 1); });
        const Error err = loop.run([&] { return conn->handshake(); });
        peer.join();
        ASSERT_FALSE(err) << err->text;
    }

    // From here on the client's records gather in memory until flush().
    void gather() { SSL_set0_wbio(client.get(), BIO_new(BIO_s_mem())); }
    void flush() {
        char* data = nullptr;
        const long n = BIO_get_mem_data(SSL_get_wbio(client.get()), &data);
        ASSERT_EQ(::send(far.fd(), data, n, 0), n);
    }

    Progress receive(std::span<char> buf) {
        return loop.call([&] { return conn->receive(buf); });
    }

    std::string readAll() {
        std::string got;
        char buf[65536];
        for (;;) {
            const Progress r = receive(buf);
            if (r.outcome == Progress::Wait) {
                EXPECT_FALSE(test::waitReady(loop, *conn, r.wait));
                continue;
            }
            EXPECT_NE(r.outcome, Progress::Failed);
            if (r.outcome != Progress::Moved) return got;
            got.append(buf, r.bytes);
        }
    }

    static TestCert* ca;
    static TestCert* server;
    test::Loop loop;
    std::optional<ServerContext> listener;
    test::Peer far;
    std::unique_ptr<TlsConn> conn;
    SslCtxPtr clientCtx;
    SslPtr client;
};

TestCert* TlsConnTest::ca = nullptr;
TestCert* TlsConnTest::server = nullptr;

TEST_F(TlsConnTest, EndOfInputReadWithTheLastBytes) {
    handshake();
    gather();
    ASSERT_EQ(SSL_write(client.get(), "last words", 10), 10);
    SSL_shutdown(client.get());
    flush();
    // The close_notify came with the bytes: after them the socket announces
    // nothing more, and the end must still be found without waiting.
    ASSERT_FALSE(test::waitReady(loop, *conn, Direction::Read));
    char buf[65536];
    const Progress first = receive(buf);
    ASSERT_EQ(first.outcome, Progress::Moved);
    EXPECT_EQ(std::string(buf, first.bytes), "last words");
    EXPECT_TRUE(loop.call([&] { return conn->holdsInput(); }));
    EXPECT_EQ(receive(buf).outcome, Progress::End);
}

TEST_F(TlsConnTest, TcpEndWithoutCloseNotifyEndsTheStream) {
    handshake();
    ASSERT_EQ(SSL_write(client.get(), "then gone", 9), 9);
    far.shutdownSend();
    EXPECT_EQ(readAll(), "then gone");
}

TEST_F(TlsConnTest, CloseSendsCloseNotify) {
    handshake();
    loop.call([&] { conn->close(); });
    char c;
    EXPECT_EQ(SSL_read(client.get(), &c, 1), 0);
    EXPECT_EQ(SSL_get_error(client.get(), 0), SSL_ERROR_ZERO_RETURN);
}

TEST_F(TlsConnTest, GatheredRecordsReachASlowReaderWhole) {
    // Small socket buffers: the records gathered for each write go out in
    // many parts, with waits for room between them and records split.
    handshake();
    const int small = 16384;
    ASSERT_EQ(::setsockopt(conn->socket().fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(far.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string got;
    std::thread peer([&] {
        char buf[1000];
        while (got.size() < data.size()) {
            const int n = SSL_read(client.get(), buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    // Writes larger than the gathering buffer fill it in the middle of a
    // record, too.
    const std::size_t step = 200000;
    for (std::size_t at = 0; at < data.size(); at += step) {
        const std::string_view chunk = std::string_view(data).substr(at, step);
        ASSERT_EQ(test::transmitAll(loop, *conn, chunk).outcome, Progress::Moved);
    }
    peer.join();
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST_F(TlsConnTest, FailedHandshakeFailsEveryOperation) {
    const std::string junk = "this is not TLS\r\n\r\n";
    ASSERT_EQ(::send(far.fd(), junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    const Error err = loop.run([&] { return conn->handshake(); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text.rfind("tls: ", 0), 0u) << err->text;
    char buf[16];
    EXPECT_EQ(receive(buf).outcome, Progress::Failed);
    EXPECT_EQ(loop.call([&] { return conn->transmit("x"); }).outcome, Progress::Failed);
}

// The sessions of a thread share one BIO: each call reads and writes the
// socket of its own connection while the handshakes and the records of
// several connections interleave, and one that has gone disturbs none.
TEST_F(TlsConnTest, ConnectionsOfOneLoopKeepToTheirOwnSockets) {
    std::unique_ptr<TlsConn> other;
    test::Peer otherFar;
    SslPtr otherClient;
    ASSERT_NO_FATAL_FAILURE(openConn(other, otherFar, otherClient));
    std::thread peers([&] {
        std::thread second([&] { EXPECT_EQ(SSL_connect(otherClient.get()), 1); });
        EXPECT_EQ(SSL_connect(client.get()), 1);
        second.join();
    });
    // Both handshakes run on the loop at once, each waiting in turn.
    std::promise<Error> otherShake;
    loop.call([&] {
        spawn([](TlsConn& c, std::promise<Error>& done) -> Task<void> {
            done.set_value(co_await c.handshake());
        }(*other, otherShake));
    });
    EXPECT_FALSE(loop.run([&] { return conn->handshake(); }));
    EXPECT_FALSE(otherShake.get_future().get());
    peers.join();

    ASSERT_EQ(SSL_write(client.get(), "first", 5), 5);
    ASSERT_EQ(SSL_write(otherClient.get(), "second", 6), 6);
    char buf[64];
    for (TlsConn* c : {other.get(), conn.get()}) {
        ASSERT_FALSE(test::waitReady(loop, *c, Direction::Read));
        const Progress r = loop.call([&] { return c->receive(buf); });
        ASSERT_EQ(r.outcome, Progress::Moved);
        EXPECT_EQ(std::string(buf, r.bytes), c == conn.get() ? "first" : "second");
        const std::string answer = c == conn.get() ? "to first" : "to second";
        EXPECT_EQ(test::transmitAll(loop, *c, answer).outcome, Progress::Moved);
    }
    char got[16] = {};
    ASSERT_EQ(SSL_read(otherClient.get(), got, sizeof got), 9);
    EXPECT_STREQ(got, "to second");

    loop.call([&] {
        other->close();
        other.reset();
    });
    EXPECT_EQ(test::transmitAll(loop, *conn, "still here").outcome, Progress::Moved);
    std::memset(got, 0, sizeof got);
    ASSERT_EQ(SSL_read(client.get(), got, sizeof got), 8);
    EXPECT_STREQ(got, "to first");
    ASSERT_EQ(SSL_read(client.get(), got, sizeof got), 10);
    EXPECT_EQ(std::string(got, 10), "still here");
}

// A listener that verifies its clients' chains.
class TlsConnClientCertTest : public TlsConnTest {
  protected:
    Tunnel listenSide() const override {
        Tunnel t = TlsConnTest::listenSide();
        t.Listen.ClientAuth = "required";
        t.Listen.CADatas = std::vector<CertItem>{{"ca.crt", ca->certPem}};
        return t;
    }
};

// Once the handshake has succeeded, the session lets go of the chain the
// client sent with its certificate and of the chain that verified it; the
// client's own certificate and the outcome stay, and the session goes on.
TEST_F(TlsConnClientCertTest, HandshakeLetsGoOfTheClientsChain) {
    const TestCert inter = makeCert({"Intermediate", {}, true}, ca);
    const TestCert own = makeCert({"client", {}}, &inter);
    ASSERT_EQ(SSL_use_cert_and_key(client.get(), own.cert.get(), own.key.get(), nullptr, 1), 1);
    ASSERT_EQ(SSL_add1_chain_cert(client.get(), inter.cert.get()), 1);
    handshake();

    const SSL* session = conn->session();
    const X509* peer = SSL_get0_peer_certificate(session);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(X509_cmp(peer, own.cert.get()), 0);
    EXPECT_EQ(SSL_get_verify_result(session), X509_V_OK);
    EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(session)), 0);
    EXPECT_EQ(sk_X509_num(SSL_get0_verified_chain(session)), 0);

    EXPECT_EQ(test::transmitAll(loop, *conn, "verified").outcome, Progress::Moved);
    char got[9] = {};
    ASSERT_EQ(SSL_read(client.get(), got, 8), 8);
    EXPECT_STREQ(got, "verified");
    ASSERT_EQ(SSL_write(client.get(), "and on", 6), 6);
    SSL_shutdown(client.get());
    EXPECT_EQ(readAll(), "and on");
}

}  // namespace
}  // namespace wc
