// The relay's TLS connection on real loopback sockets: a server TlsConn on
// the loop against an OpenSSL client driven by the test, whose records are
// gathered in memory and sent in one write where the test needs them to
// arrive together.
#include <openssl/err.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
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

    void SetUp() override {
        Tunnel t;
        t.Listen.Certs =
            std::vector<CertKeyPair>{{"s.crt", "s.key", server->certPem, server->keyPem, ""}};
        TlsReport report;
        Result<ServerContext> built = buildServerContext(t, report);
        ASSERT_TRUE(built.ok()) << built.error()->text;
        test::Pair pair = test::connectedPair(loop.ctx);
        far = std::move(pair.far);
        Result<SslPtr> session = built->newSession(pair.near);
        ASSERT_TRUE(session.ok());
        conn = loop.call(
            [&] { return std::make_unique<TlsConn>(test::adopt(pair.near), std::move(*session)); });

        clientCtx.reset(SSL_CTX_new(TLS_client_method()));
        client.reset(SSL_new(clientCtx.get()));
        SSL_set_fd(client.get(), far.native_handle());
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
        ASSERT_EQ(::send(far.native_handle(), data, n, 0), n);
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
    asio::ip::tcp::socket far{loop.ctx};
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
    far.shutdown(asio::ip::tcp::socket::shutdown_send);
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
    ASSERT_EQ(::setsockopt(far.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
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
    ASSERT_EQ(::send(far.native_handle(), junk.data(), junk.size(), 0),
              static_cast<ssize_t>(junk.size()));
    const Error err = loop.run([&] { return conn->handshake(); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text.rfind("tls: ", 0), 0u) << err->text;
    char buf[16];
    EXPECT_EQ(receive(buf).outcome, Progress::Failed);
    EXPECT_EQ(loop.call([&] { return conn->transmit("x"); }).outcome, Progress::Failed);
}

}  // namespace
}  // namespace wc
