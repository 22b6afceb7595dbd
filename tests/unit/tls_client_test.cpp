// Backend contexts against openssl s_server over loopback: the three
// verification modes with host name and IP address checks, the pinning
// check, client key pairs, the warnings repeated for every connection, the
// custom settings and the absence of session resumption.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tls/client.hpp"
#include "tls_support.hpp"
#include "tunnel/tunnel.hpp"

namespace wc {
namespace {

using test::CertSpec;
using test::makeCert;
using test::TestCert;

// Each single wait gets this long, not a test as a whole.
constexpr int kTimeoutMs = 15000;

// An openssl s_server on a port of its own choosing, serving until the
// object goes away.
class Backend {
  public:
    // The port is learnt from what the child prints: s_server is given port 0 and reports the one
    // it got in its ACCEPT line. If that line never comes, the port stays 0, which the tests check
    // for before they dial.
    Backend(const std::string& cert, const std::string& key, std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                         "-cert",   cert,       "-key",    key};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<test::Child>(argv);
        if (child_->waitFor("ACCEPT 127.0.0.1:", kTimeoutMs)) {
            const std::string& out = child_->output();
            const size_t at = out.find("ACCEPT 127.0.0.1:") + 17;
            child_->waitFor("\n", kTimeoutMs);
            port_ = std::stoi(out.substr(at));
        }
    }
    int port() const { return port_; }
    const std::string& output() const { return child_->output(); }
    bool waitFor(std::string_view text) { return child_->waitFor(text, kTimeoutMs); }

  private:
    std::unique_ptr<test::Child> child_;
    int port_ = 0;
};

// An empty error means the handshake succeeded. The other fields are filled only then, so after a
// failure the version and protocol are empty strings.
struct Dial {
    Error err;
    std::string version, alpn;
    bool reused = false;
};

// Connects to the given loopback port whatever address the tunnel names: that address matters for
// verification and messages, not for where the connection goes.
Dial dial(const ClientSettings& settings, int port) {
    Dial d;
    const int fd = test::connectLoopback(port);
    if (fd < 0) {
        d.err = makeError("cannot connect");
        return d;
    }
    auto ssl = settings.newSession(fd);
    EXPECT_TRUE(ssl.ok());
    d.err = test::runHandshake(ssl->get(), kTimeoutMs);
    if (!d.err) {
        d.version = SSL_get_version(ssl->get());
        const unsigned char* alpn = nullptr;
        // With no protocol agreed the library gives a null pointer and length 0, which leaves the
        // string empty.
        unsigned int len = 0;
        SSL_get0_alpn_selected(ssl->get(), &alpn, &len);
        d.alpn.assign(reinterpret_cast<const char*>(alpn), len);
        d.reused = SSL_session_reused(ssl->get()) == 1;
        // A single call sends the close notice without waiting for the backend's own.
        SSL_shutdown(ssl->get());
    }
    // The session still works on the descriptor, so it is freed before the descriptor is closed.
    ssl->reset();
    close(fd);
    return d;
}

// A tunnel with a TLS backend, the CA files given both as names and as texts. An empty list leaves
// both empty, the case in which the system roots are used.
Tunnel connectTunnel(std::string address, std::string serverName, std::string serverVerify,
                     std::vector<CertItem> ca, std::vector<CertKeyPair> certs = {},
                     std::string custom = "") {
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = 8443;
    t.Connect.Addr = std::move(address);
    t.Connect.Port = 443;
    t.Connect.ConnectTLS = true;
    t.Connect.ServerName = std::move(serverName);
    t.Connect.ServerVerify = std::move(serverVerify);
    std::vector<std::string> names;
    // The names have to be collected before the list is moved into the tunnel below.
    for (const CertItem& item : ca)
        names.push_back(item.CertFile);
    t.Connect.CACerts = names;
    t.Connect.CADatas = std::move(ca);
    t.Connect.Certs = std::move(certs);
    t.Connect.Custom = std::move(custom);
    return t;
}

// Only for tunnels whose settings can be built. Faulty key pairs, CA files and custom entries do
// not fail the build: they are kept as warnings in the result.
ClientSettings build(const Tunnel& t) {
    auto s = ClientSettings::build(t);
    EXPECT_TRUE(s.ok()) << s.error()->text;
    return std::move(*s);
}

// Prints the stored warnings as a connection would and returns the text, so that wording, order
// and line ends can be compared exactly.
std::string warningsOf(const ClientSettings& s) {
    test::StderrCapture capture;
    reportWarnings(s.warnings());
    return capture.finish();
}

// The certificates are made once for the whole suite and only read by the tests, as key generation
// and signing need not be repeated for each.
class ClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        caA = new TestCert(makeCert({"CA A", {}, true}));
        caB = new TestCert(makeCert({"CA B", {}, true}));
        backendCert = new TestCert(
            makeCert({"backend.test", {"DNS:backend.test", "IP:127.0.0.1", "IP:::1"}}, caA));
        clientA = new TestCert(makeCert({"client A", {}}, caA));
        clientB = new TestCert(makeCert({"client B", {}}, caB));
        dir = new test::TempDir;
        // The openssl child reads its certificates from files, while the settings under test get
        // the texts directly.
        for (const TestCert* tc : {caA, caB, backendCert, clientA, clientB}) {
            dir->write(tc->name + ".crt", tc->certPem);
            dir->write(tc->name + ".key", tc->keyPem);
        }
    }
    static void TearDownTestSuite() {
        for (TestCert* c : {caA, caB, backendCert, clientA, clientB})
            delete c;
        delete dir;
    }

    static std::string file(const TestCert& tc, const char* ext) {
        return dir->path() + "/" + tc.name + ext;
    }
    static Backend backend(std::vector<std::string> args = {}) {
        return Backend(file(*backendCert, ".crt"), file(*backendCert, ".key"), std::move(args));
    }
    // The file name serves as a label here; the certificate comes from the text beside it.
    static CertItem item(const TestCert& tc) { return {tc.name + ".crt", tc.certPem}; }
    static CertKeyPair pairOf(const TestCert& tc) {
        return {tc.name + ".crt", tc.name + ".key", tc.certPem, tc.keyPem, ""};
    }

    static inline TestCert *caA, *caB, *backendCert, *clientA, *clientB;
    static inline test::TempDir* dir;
};

TEST_F(ClientTest, VerificationModes) {
    Backend server = backend();
    ASSERT_NE(server.port(), 0) << server.output();
    // Both the issuer and the leaf: the chain verifies, and the presented leaf is itself in the
    // list, which is what the "cert" mode asks for beyond verification.
    const CertItem withLeaf{"ca-and-leaf.pem", caA->certPem + backendCert->certPem};
    struct Case {
        const char* what;
        Tunnel tunnel;
        std::string error;  // empty: accepted
    };
    // Names without texts must not fall back to the system roots as an empty list does: the pool
    // exists but holds nothing.
    Tunnel noPoolFiles = connectTunnel("backend.test", "", "", {});
    noPoolFiles.Connect.CACerts = std::vector<std::string>{"listed.pem"};
    const Case cases[] = {
        {"standard, by server name", connectTunnel("10.9.9.9", "backend.test", "", {item(*caA)}),
         ""},
        {"standard, by address", connectTunnel("backend.test", "", "", {item(*caA)}), ""},
        {"standard, wrong name", connectTunnel("backend.test", "wrong.test", "", {item(*caA)}),
         "tls: failed to verify certificate: hostname mismatch"},
        {"standard, IP address", connectTunnel("127.0.0.1", "", "", {item(*caA)}), ""},
        {"standard, IPv6 address as written", connectTunnel("::1", "", "", {item(*caA)}), ""},
        {"standard, other IP address", connectTunnel("127.0.0.2", "", "", {item(*caA)}),
         "tls: failed to verify certificate: IP address mismatch"},
        {"standard, bracketed address is a name", connectTunnel("[::1]", "", "", {item(*caA)}),
         "tls: failed to verify certificate: hostname mismatch"},
        {"standard, the leaf itself as the pool",
         connectTunnel("backend.test", "", "", {item(*backendCert)}), ""},
        {"standard, other CA", connectTunnel("backend.test", "", "", {item(*caB)}),
         "tls: failed to verify certificate: unable to get local issuer certificate"},
        {"standard, system roots", connectTunnel("backend.test", "", "", {}),
         "tls: failed to verify certificate: unable to get local issuer certificate"},
        {"standard, listed CA files without texts: an empty pool", noPoolFiles,
         "tls: failed to verify certificate: unable to get local issuer certificate"},
        {"standard, no name at all", connectTunnel("", "", "", {item(*caA)}),
         "tls: failed to verify certificate: hostname mismatch"},
        {"SKIP is the standard verification",
         connectTunnel("backend.test", "wrong.test", "SKIP", {item(*caA)}),
         "tls: failed to verify certificate: hostname mismatch"},
        {"skip accepts anything", connectTunnel("wrong.test", "", "skip", {item(*caB)}), ""},
        {"cert, presented leaf not pinned", connectTunnel("backend.test", "", "cert", {item(*caA)}),
         "Failed to verify server certificate"},
        {"cert, presented leaf pinned", connectTunnel("backend.test", "", "cert", {withLeaf}), ""},
        {"cert, verification comes first",
         connectTunnel("backend.test", "wrong.test", "cert", {withLeaf}),
         "tls: failed to verify certificate: hostname mismatch"},
        {"cert, system roots", connectTunnel("backend.test", "", "cert", {}),
         "tls: failed to verify certificate: unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dial d = dial(build(c.tunnel), server.port());
        // An accepted case expects the empty text, so an unexpected failure and a missing one both
        // show up here.
        EXPECT_EQ(d.err ? d.err->text : "", c.error);
    }
}

TEST_F(ClientTest, ServerNameSentUnlessAnAddress) {
    Backend server = backend({"-servername", "backend.test", "-cert2", file(*backendCert, ".crt"),
                              "-key2", file(*backendCert, ".key")});
    ASSERT_NE(server.port(), 0);
    // The dial without a name has to come first: the second one puts the hostname line into the
    // same output, and its absence could no longer be checked.
    ASSERT_FALSE(dial(build(connectTunnel("127.0.0.1", "", "", {item(*caA)})), server.port()).err);
    // The last line s_server writes for a handshake, after the name.
    ASSERT_TRUE(server.waitFor("Secure Renegotiation IS supported"));
    EXPECT_EQ(server.output().find("Hostname in TLS extension"), std::string::npos);
    ASSERT_FALSE(
        dial(build(connectTunnel("127.0.0.1", "backend.test", "", {item(*caA)})), server.port())
            .err);
    EXPECT_TRUE(server.waitFor("Hostname in TLS extension: \"backend.test\""));
}

// The backend asks for a certificate issued by CA A (and names it); a
// certificate it would not accept is never presented.
TEST_F(ClientTest, ClientKeyPairFittingTheRequest) {
    // The empty text leaves the default, TLS 1.3; the other holds the connection to TLS 1.2, where
    // the client certificate is handled at another point of the handshake.
    for (const char* version : {"", "maxVersion: tls1.2"}) {
        SCOPED_TRACE(version);
        // A new backend for each version, so that no line from the previous round can satisfy the
        // waits below. -Verify makes a client certificate compulsory.
        Backend server = backend({"-Verify", "1", "-CAfile", file(*caA, ".crt")});
        ASSERT_NE(server.port(), 0);
        // The unfitting pair stands first, so picking simply the first one would fail.
        Tunnel t = connectTunnel("backend.test", "", "", {item(*caA)},
                                 {pairOf(*clientB), pairOf(*clientA)}, version);
        EXPECT_FALSE(dial(build(t), server.port()).err);
        EXPECT_TRUE(server.waitFor("subject=CN = client A"));

        t.Connect.Certs = {{pairOf(*clientB)}};
        Dial d = dial(build(t), server.port());
        // Under TLS 1.3 the backend's refusal comes after our handshake ends.
        if (std::string(version).empty()) {
            EXPECT_FALSE(d.err);
        } else {
            // Under TLS 1.2 the client still waits for the backend's Finished message when the
            // refusal arrives, so its own handshake fails.
            EXPECT_TRUE(d.err);
        }
        EXPECT_TRUE(server.waitFor("peer did not return a certificate"));
        // The missing certificate alone would not show that the unfitting one was held back; its
        // name must not appear either.
        EXPECT_EQ(server.output().find("CN = client B"), std::string::npos);
    }
}

TEST_F(ClientTest, WarningsComeBackForEveryConnection) {
    Backend server = backend();
    ASSERT_NE(server.port(), 0);
    // The certificate of one client with the key of another: each loads by itself, but they do not
    // match.
    CertKeyPair broken{"b.crt", "b.key", clientA->certPem, clientB->keyPem, ""};
    const std::vector<CertItem> ca = {{"only-key.pem", clientB->keyPem}, item(*caA)};
    // The broken pair is second, and the warning numbers it 1, counting from zero. Of the custom
    // entries the first is valid and the second unknown.
    const ClientSettings s = build(connectTunnel(
        "backend.test", "", "", ca, {pairOf(*clientA), broken}, "maxVersion: tls1.2; foo: bar"));
    const std::string expected =
        "WARNING: Failed to load client certificate and private key: "
        "<127.0.0.1:8443 -> backend.test:443> - 1.\n"
        "         Error: tls: private key does not match public key.\n"
        "WARNING: Falied to load CA certificate file: only-key.pem.\n"
        "WARNING: Tunnel <127.0.0.1:8443 -> backend.test:443> connect settings is invalid.\n"
        "         Error: Unknown custom setting: \"foo\".\n";
    // Two rounds on the same settings show that reporting does not use the warnings up, and that
    // the second connection makes a full handshake although an earlier session existed.
    for (int connection = 0; connection < 2; ++connection) {
        EXPECT_EQ(warningsOf(s), expected);
        // The pool of the other files verifies, and the entries before the
        // faulty one stay applied.
        Dial d = dial(s, server.port());
        ASSERT_FALSE(d.err) << d.err->text;
        EXPECT_EQ(d.version, "TLSv1.2");
        EXPECT_FALSE(d.reused);
    }
    // skip builds no pool, so there is no CA warning.
    EXPECT_EQ(warningsOf(build(connectTunnel("backend.test", "", "skip", ca))), "");
}

TEST_F(ClientTest, CustomSettings) {
    Backend alpn = backend({"-alpn", "x2,x3"});
    // This backend speaks TLS 1.1 only; security level 0 is needed on its side for the old
    // signature algorithms.
    Backend old = backend({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    ASSERT_NE(alpn.port(), 0);
    ASSERT_NE(old.port(), 0);
    struct Case {
        const Backend* server;
        std::string custom;
        std::string error;
        std::string version = {}, alpn = {};
    };
    // The backend picks the protocol: x1, x2, x3 against its x2, x3 gives x2, while x1 alone is
    // refused with an alert. An empty list negotiates nothing and still connects. Its certificate
    // has an ECDSA key, so the ecdhe_ecdsa suite works and the plain rsa one leaves no suite in
    // common.
    const Case cases[] = {
        {&alpn, "nextProtos: x1, x2, x3", "", "TLSv1.3", "x2"},
        {&alpn, "nextProtos: x1", "tls: tlsv1 alert no application protocol"},
        {&alpn, "nextProtos:", "", "TLSv1.3", ""},
        {&alpn, "maxVersion: tls1.2; cipherSuites: ecdhe_ecdsa-aes_256_gcm_sha384", "", "TLSv1.2"},
        {&alpn, "maxVersion: tls1.2; cipherSuites: rsa-aes_128_gcm_sha256",
         "tls: sslv3 alert handshake failure"},
        {&alpn, "sessionTicketsDisabled: true", "", "TLSv1.3"},
        {&old, "minVersion: tls1.1", "", "TLSv1.1"},
        {&old, "", "tls: legacy sigalg disallowed or unsupported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.custom);
        Tunnel t = connectTunnel("backend.test", "", "", {item(*caA)}, {}, c.custom);
        Dial d = dial(build(t), c.server->port());
        EXPECT_EQ(d.err ? d.err->text : "", c.error);
        EXPECT_EQ(d.version, c.version);
        EXPECT_EQ(d.alpn, c.alpn);
    }
}

}  // namespace
}  // namespace wc
