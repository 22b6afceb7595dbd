// Listener contexts against openssl s_client over loopback: key pairs and
// their warnings, the choice by server name, the client-certificate modes,
// the pinning check, the custom settings and the fatal start-up checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <sstream>

#include "tls/server.hpp"
#include "tls_support.hpp"
#include "tunnel/tunnel.hpp"

namespace wc {
namespace {

using test::CertSpec;
using test::KeyKind;
using test::makeCert;
using test::TestCert;

// The limit of each single wait: for the connection, the handshake, the client's output and its
// end.
constexpr int kTimeoutMs = 15000;

// An empty server error means success. The fields below the client's output are read from the
// session only in that case and keep their defaults otherwise.
struct Outcome {
    Error server;        // the server handshake's result
    std::string client;  // what s_client printed
    bool peerCert = false;
    std::string version, cipher, alpn;
    int group = 0;
};

// The file name is only a label, seen again in the warnings; certificate and key come from the
// texts.
CertKeyPair pairOf(const TestCert& tc, const std::string& file) {
    return CertKeyPair{file, file + ".key", tc.certPem, tc.keyPem, ""};
}

Tunnel listenTunnel(std::vector<CertKeyPair> certs, std::string clientAuth = "",
                    std::string clientVerify = "", std::vector<CertItem> ca = {},
                    std::string custom = "") {
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = 8443;
    t.Listen.Certs = std::move(certs);
    t.Listen.ClientAuth = std::move(clientAuth);
    t.Listen.ClientVerify = std::move(clientVerify);
    t.Listen.CADatas = std::move(ca);
    t.Listen.Custom = std::move(custom);
    // The backend is never contacted by these tests; its address and port appear in the tunnel's
    // name in messages, as "backend:80".
    t.Connect.Addr = "backend";
    t.Connect.Port = 80;
    return t;
}

// Certificates shared by the suite. CA A issues the server certificates, client A and the
// intermediate, which in turn issues client C; client B comes from the unrelated CA B. That gives
// a directly trusted, an indirectly trusted and an untrusted client.
class ServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        caA = new TestCert(makeCert({"CA A", {}, true}));
        caB = new TestCert(makeCert({"CA B", {}, true}));
        inter = new TestCert(makeCert({"Intermediate", {}, true}, caA));
        serverA = new TestCert(makeCert({"a.test", {"DNS:a.test"}}, caA));
        serverB = new TestCert(makeCert({"b.test", {"DNS:b.test", "DNS:*.b.test"}}, caA));
        serverRsa =
            new TestCert(makeCert({"rsa.test", {"DNS:rsa.test"}, false, KeyKind::Rsa}, caA));
        clientA = new TestCert(makeCert({"client A", {}}, caA));
        clientB = new TestCert(makeCert({"client B", {}}, caB));
        clientC = new TestCert(makeCert({"client C", {}}, inter));
        dir = new test::TempDir;
        // Only certificates that s_client may have to read are written out. CA B is not among
        // them, as it is used through its text alone.
        for (const TestCert* tc :
             {caA, inter, serverA, serverB, serverRsa, clientA, clientB, clientC}) {
            dir->write(tc->name + ".crt", tc->certPem);
            dir->write(tc->name + ".key", tc->keyPem);
        }
    }
    static void TearDownTestSuite() {
        for (TestCert* c :
             {caA, caB, inter, serverA, serverB, serverRsa, clientA, clientB, clientC}) {
            delete c;
        }
        delete dir;
    }

    static std::string file(const TestCert& tc, const char* ext) {
        return dir->path() + "/" + tc.name + ext;
    }
    static std::vector<std::string> clientCert(const TestCert& tc) {
        return {"-cert", file(tc, ".crt"), "-key", file(tc, ".key")};
    }

    // One connection from s_client (with `args`) served by the context.
    // Without `brief` the client prints the whole session.
    static Outcome serve(const ServerContext& ctx, const std::vector<std::string>& args,
                         bool brief = true) {
        // The listener exists before the client starts, so the client cannot be refused for coming
        // too early.
        test::Listener listener;
        std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(listener.port)};
        if (brief) argv.push_back("-brief");
        argv.insert(argv.end(), args.begin(), args.end());
        test::Child client(argv);
        Outcome out;
        // The descriptor stays with this function: the session only works on it, and it is closed
        // below after the session is freed.
        const int fd = listener.accept(kTimeoutMs);
        if (fd < 0) {
            out.server = makeError("no connection");
            return out;
        }
        auto ssl = ctx.newSession(fd);
        EXPECT_TRUE(ssl.ok());
        out.server = test::runHandshake(ssl->get(), kTimeoutMs);
        if (!out.server) {
            // Tells whether a certificate was presented, not whether it was verified: the
            // "request" and "any" modes take untrusted ones too.
            out.peerCert = SSL_get0_peer_certificate(ssl->get()) != nullptr;
            out.version = SSL_get_version(ssl->get());
            out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl->get()));
            const unsigned char* alpn = nullptr;
            unsigned int len = 0;
            SSL_get0_alpn_selected(ssl->get(), &alpn, &len);
            out.alpn.assign(reinterpret_cast<const char*>(alpn), len);
            out.group = SSL_get_negotiated_group(ssl->get());
            // The client must have printed its account of the session before our side shuts down.
            // The text waited for depends on the form of output: -brief prints the first, the full
            // session ends with the second.
            client.waitFor(brief ? "CONNECTION ESTABLISHED" : "Verify return code", kTimeoutMs);
            SSL_shutdown(ssl->get());
        }
        // Closing our side first lets the client end at once.
        ssl->reset();
        close(fd);
        // The output is taken once the client has ended, so its last lines are included.
        client.wait(kTimeoutMs);
        out.client = client.output();
        return out;
    }

    // For tunnels that must give a context. Warnings go to stderr on the way, and an invalid
    // custom text would end the process instead of returning.
    static ServerContext build(const Tunnel& t) {
        auto ctx = listenerContext(t);
        EXPECT_TRUE(ctx.ok()) << ctx.error()->text;
        return std::move(*ctx);
    }

    static inline TestCert *caA, *caB, *inter, *serverA, *serverB, *serverRsa, *clientA, *clientB,
        *clientC;
    static inline test::TempDir* dir;
};

TEST_F(ServerTest, KeyPairChosenByServerName) {
    // Two pairs for the same name with different key types. Their common names differ from the
    // name asked for, so the output tells which of them was presented.
    TestCert ecAny = makeCert({"ec.any", {"DNS:any.test"}}, caA);
    TestCert rsaAny = makeCert({"rsa.any", {"DNS:any.test"}, false, KeyKind::Rsa}, caA);
    // The order matters: the first pair is also the one for unknown names and for clients that
    // send none, and ec.pem comes before rsa.pem for any.test.
    ServerContext ctx = build(listenTunnel({pairOf(*serverA, "a.pem"), pairOf(*serverB, "b.pem"),
                                            pairOf(ecAny, "ec.pem"), pairOf(rsaAny, "rsa.pem")}));
    struct Case {
        std::vector<std::string> args;
        std::string presented;
    };
    // x.b.test is covered by the wildcard *.b.test. With rsa_pss_rsae_sha256 as its only algorithm
    // the client cannot check an EC signature, so the choice moves on from ec.any to rsa.any.
    const Case cases[] = {
        {{"-servername", "b.test"}, "b.test"},
        {{"-servername", "x.b.test"}, "b.test"},
        {{"-servername", "a.test"}, "a.test"},
        {{"-servername", "other.test"}, "a.test"},
        {{"-noservername"}, "a.test"},
        // The first pair for the name that suits the client's algorithms.
        {{"-servername", "any.test"}, "ec.any"},
        {{"-servername", "any.test", "-sigalgs", "rsa_pss_rsae_sha256"}, "rsa.any"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Outcome out = serve(ctx, c.args);
        ASSERT_FALSE(out.server) << out.server->text;
        // The line end is part of the text looked for, so that a longer name beginning the same
        // way does not match.
        EXPECT_NE(out.client.find("Peer certificate: CN = " + c.presented + "\n"),
                  std::string::npos)
            << out.client;
    }
}

TEST_F(ServerTest, FailingKeyPairsAreWarnedAndSkipped) {
    // The certificate of a.test with the key of b.test: both texts are readable, but they do not
    // belong together.
    CertKeyPair broken{"a.pem", "a.key", serverA->certPem, serverB->keyPem, ""};
    test::StderrCapture capture;
    auto ctx = listenerContext(listenTunnel({broken, pairOf(*serverB, "b.pem")}));
    EXPECT_EQ(capture.finish(),
              "WARNING: Failed to load server certificate: a.pem.\n"
              "         Error: tls: private key does not match public key.\n");
    ASSERT_TRUE(ctx.ok());
    // The pair for a.test was dropped, so b.test is now the first one and is presented even for a
    // name it does not cover.
    Outcome out = serve(*ctx, {"-servername", "a.test"});
    ASSERT_FALSE(out.server) << out.server->text;
    EXPECT_NE(out.client.find("Peer certificate: CN = b.test"), std::string::npos);

    test::StderrCapture capture2;
    // An empty key text gives its own message, different from that of a key which does not match.
    CertKeyPair noKey{"b.pem", "b.key", serverB->certPem, "", ""};
    auto none = listenerContext(listenTunnel({broken, noKey}));
    EXPECT_EQ(capture2.finish(),
              "WARNING: Failed to load server certificate: a.pem.\n"
              "         Error: tls: private key does not match public key.\n"
              "WARNING: Failed to load server certificate: b.pem.\n"
              "         Error: tls: no private key found in the key text.\n");
    // With no pair left there is no context, but this is returned as an error: the process ends
    // only for an invalid custom text.
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error()->text, "no server certificate could be loaded");
}

// Building prints nothing: the warnings come back in order, and an invalid
// custom text fails the build and comes back for the caller to end on.
TEST_F(ServerTest, BuildHandsBackWhatItMet) {
    CertKeyPair broken{"a.pem", "a.key", serverA->certPem, serverB->keyPem, ""};
    // Three faults at once: a broken pair, a CA file without a certificate and an unknown custom
    // setting. The last one fails the build, yet the other two must still be reported.
    const Tunnel t =
        listenTunnel({broken}, "", "", {{"only-key.pem", clientB->keyPem}}, "foo: bar");
    test::StderrCapture capture;
    TlsReport report;
    // Unlike listenerContext, this neither prints nor ends the process; what it met goes into the
    // report.
    auto ctx = buildServerContext(t, report);
    EXPECT_EQ(capture.finish(), "");
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error()->text, "Unknown custom setting: \"foo\"");
    // The same error is given twice: as the result, and in the report, where it marks the failure
    // as one of the custom text.
    ASSERT_TRUE(report.invalidCustom);
    EXPECT_EQ(report.invalidCustom->text, ctx.error()->text);
    ASSERT_EQ(report.warnings.size(), 2u);
    const TlsWarning& pair = report.warnings[0];
    // The template and its value are kept apart; the text fills the %s when the warning is
    // printed.
    EXPECT_EQ(pair.tmpl, "Failed to load server certificate: %s.");
    EXPECT_EQ(pair.text, "a.pem");
    EXPECT_FALSE(pair.number);
    ASSERT_TRUE(pair.err);
    EXPECT_EQ(pair.err->text, "tls: private key does not match public key");
    const TlsWarning& ca = report.warnings[1];
    EXPECT_EQ(ca.tmpl, "Falied to load CA certificate file: %s.");
    EXPECT_EQ(ca.text, "only-key.pem");
    // No error is attached to a CA warning, so it prints as one line without an "Error:" line
    // below.
    EXPECT_FALSE(ca.err);
}

TEST_F(ServerTest, ClientCertificateModes) {
    // The values double as indexes into the accepts array, so their order has to match the columns
    // of the table.
    enum Client { None, TrustedA, UntrustedB };
    struct Case {
        std::string clientAuth;
        bool accepts[3];  // by Client
        bool asks;        // a certificate is asked for
    };
    // "request" asks but takes anything, "any" wants some certificate, "optional" wants a verified
    // one if one is sent, and "required" wants a verified one in every case. Letter case does not
    // matter, but the spelling does: "require" and " required" with its leading space are unknown
    // and ask for nothing.
    const Case cases[] = {
        {"no", {true, true, true}, false},        {"", {true, true, true}, false},
        {"request", {true, true, true}, true},    {"any", {false, true, true}, true},
        {"optional", {true, true, false}, true},  {"required", {false, true, false}, true},
        {"Required", {false, true, false}, true}, {"require", {true, true, true}, false},
        {" required", {true, true, true}, false},
    };
    // CA A alone is in the pool, which is what makes client B the untrusted one.
    const std::vector<CertItem> ca = {{"ca-a.pem", caA->certPem}};
    for (const Case& c : cases) {
        ServerContext ctx = build(listenTunnel({pairOf(*serverA, "a.pem")}, c.clientAuth, "", ca));
        for (Client who : {None, TrustedA, UntrustedB}) {
            SCOPED_TRACE("client-auth \"" + c.clientAuth + "\", client " + std::to_string(who));
            std::vector<std::string> args;
            if (who == TrustedA) args = clientCert(*clientA);
            if (who == UntrustedB) args = clientCert(*clientB);
            Outcome out = serve(ctx, args);
            EXPECT_EQ(!out.server, c.accepts[who]) << (out.server ? out.server->text : "");
            if (!out.server) {
                // A client holding a certificate sends it only when asked, so with "no" the server
                // sees none even from client A.
                EXPECT_EQ(out.peerCert, who != None && c.asks);
            }
        }
    }
}

TEST_F(ServerTest, PinningCheck) {
    const CertItem pinA{"client-a.pem", clientA->certPem};
    // The key block is passed over; the certificate after it still counts as pinned.
    const CertItem pinInter{"inter.pem", clientB->keyPem + inter->certPem};  // a key block first
    const CertItem poolA{"ca-a.pem", caA->certPem};
    struct Case {
        const char* what;
        std::string clientAuth, clientVerify;
        std::vector<CertItem> ca;
        std::vector<std::string> args;
        bool accepted;
    };
    // Client C sends its issuer along, so the pinned intermediate is among the certificates
    // presented.
    const std::vector<std::string> chainC = {"-cert",       file(*clientC, ".crt"),
                                             "-key",        file(*clientC, ".key"),
                                             "-cert_chain", file(*inter, ".crt")};
    std::vector<std::string> chainA = clientCert(*clientA);
    // A root is normally left out of what a client sends; here it is added, since a pinned CA is
    // only found if presented.
    chainA.insert(chainA.end(), {"-cert_chain", file(*caA, ".crt")});
    // With "request" the chain is not verified, so the pinning check alone decides; with
    // "optional" verification comes on top. The check looks at the certificates the client
    // presented, not at the chain built from the pool: client A fails with CA A pinned until it
    // sends CA A itself. The mode is case-sensitive, so "Cert" checks nothing, and without a
    // request for a certificate the check does not run.
    const Case cases[] = {
        {"pinned leaf", "request", "cert", {pinA}, clientCert(*clientA), true},
        {"other leaf", "request", "cert", {pinA}, clientCert(*clientB), false},
        {"nothing presented", "request", "cert", {pinA}, {}, false},
        {"pinned intermediate in the chain", "request", "cert", {pinInter}, chainC, true},
        {"chain without the pinned certificate",
         "request",
         "cert",
         {pinInter},
         clientCert(*clientC),
         false},
        {"verified, but the pinned CA not presented",
         "optional",
         "cert",
         {poolA},
         clientCert(*clientA),
         false},
        {"verified and the pinned CA presented", "optional", "cert", {poolA}, chainA, true},
        {"Cert installs nothing", "request", "Cert", {pinA}, clientCert(*clientB), true},
        {"no certificate asked for", "", "cert", {pinA}, clientCert(*clientB), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerContext ctx =
            build(listenTunnel({pairOf(*serverA, "a.pem")}, c.clientAuth, c.clientVerify, c.ca));
        // Both versions are tried because the client's certificate travels in a different
        // handshake flow in each. The copy of the arguments keeps one round's version out of the
        // next.
        for (const char* version : {"-tls1_2", "-tls1_3"}) {
            std::vector<std::string> args = c.args;
            args.push_back(version);
            Outcome out = serve(ctx, args);
            // The server's own result is compared: under TLS 1.3 the client may finish its
            // handshake before it learns of a refusal.
            EXPECT_EQ(!out.server, c.accepted)
                << version << " " << (out.server ? out.server->text : "");
        }
    }
}

TEST_F(ServerTest, IntermediateInThePoolIsAnAnchor) {
    // The pool holds the intermediate but not CA A, which issued it. Client C must pass without a
    // path to a self-signed root.
    ServerContext ctx = build(
        listenTunnel({pairOf(*serverA, "a.pem")}, "required", "", {{"inter.pem", inter->certPem}}));
    EXPECT_FALSE(serve(ctx, clientCert(*clientC)).server);
    // Client A was issued by CA A directly, and trusting the intermediate must not extend to its
    // issuer.
    EXPECT_TRUE(serve(ctx, clientCert(*clientA)).server);
}

TEST_F(ServerTest, CaFileWithoutCertificateIsWarned) {
    const std::vector<CertItem> ca = {{"only-key.pem", clientB->keyPem},
                                      {"ca-a.pem", caA->certPem}};
    test::StderrCapture capture;
    ServerContext ctx = build(listenTunnel({pairOf(*serverA, "a.pem")}, "required", "", ca));
    EXPECT_EQ(capture.finish(), "WARNING: Falied to load CA certificate file: only-key.pem.\n");
    // The other file's certificate is still in the pool, and the next check shows that
    // verification has not been loosened by the faulty file.
    EXPECT_FALSE(serve(ctx, clientCert(*clientA)).server);
    EXPECT_TRUE(serve(ctx, clientCert(*clientB)).server);
}

// A text that loading refuses as a CA file gives the pool nothing either.
TEST_F(ServerTest, CaTextRefusedAtLoadingIsWarned) {
    // The block has proper BEGIN and END lines but no valid base64 between them, which ends the
    // reading of the text.
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nMIIB!!!\n-----END CERTIFICATE-----\n";
    const std::vector<CertItem> ca = {{"damaged-first.pem", damaged + caB->certPem},
                                      {"ca-a.pem", caA->certPem}};
    test::StderrCapture capture;
    ServerContext ctx = build(listenTunnel({pairOf(*serverA, "a.pem")}, "required", "", ca));
    EXPECT_EQ(capture.finish(),
              "WARNING: Falied to load CA certificate file: damaged-first.pem.\n");
    EXPECT_FALSE(serve(ctx, clientCert(*clientA)).server);
    // Client B would pass if the good CA B certificate after the damaged block had been taken.
    EXPECT_TRUE(serve(ctx, clientCert(*clientB)).server);
}

TEST_F(ServerTest, CustomSettings) {
    struct Case {
        std::string custom;
        std::vector<std::string> args;
        bool accepted;
        // For accepted cases an empty cipher or a group of 0 means "not checked", but the version
        // and the protocol are compared in each of them: an empty protocol says that none may be
        // agreed.
        std::string version = {}, cipher = {}, alpn = {};
        int group = 0;
    };
    // The client's cipher list puts CHACHA20 first, but the listener allows only AES128, so that
    // one is agreed. The suite setting does not touch TLS 1.3, which still connects with only an
    // unsupported suite named. For protocols the listener's order wins: h2 is taken although the
    // client prefers http/1.1, and with nothing in common the connection goes on without one.
    // Repeated curves and empty protocol entries are tolerated.
    const Case cases[] = {
        {"", {}, true, "TLSv1.3"},
        {"maxVersion: tls1.2", {}, true, "TLSv1.2"},
        {"minVersion: tls1.3", {"-tls1_2"}, false},
        {"maxVersion: tls1.2; cipherSuites: ecdhe_rsa-aes_128_gcm_sha256",
         {"-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"},
         true,
         "TLSv1.2",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"maxVersion: tls1.2; cipherSuites: ecdhe_rsa-aes_128_gcm_sha256",
         {"-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
         false},
        // Suites the library lacks are left out: nothing remains for TLS 1.2.
        {"cipherSuites: rsa-rc4_128_sha, rsa-3des_ede_cbc_sha", {"-tls1_2"}, false},
        {"cipherSuites: rsa-rc4_128_sha", {}, true, "TLSv1.3"},
        // Old versions asked for lower this side's security level.
        {"minVersion: tls1.0", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, true, "TLSv1"},
        {"maxVersion: tls1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, true, "TLSv1.1"},
        {"", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
        {"maxVersion: ssl3.0", {}, false},
        {"curvePreferences: p384", {}, true, "TLSv1.3", "", "", NID_secp384r1},
        {"curvePreferences: p521, p521",
         {"-groups", "P-256:P-521"},
         true,
         "TLSv1.3",
         "",
         "",
         NID_secp521r1},
        {"curvePreferences: x25519", {"-groups", "P-256"}, false},
        {"nextProtos: h2, http/1.1", {"-alpn", "http/1.1,h2"}, true, "TLSv1.3", "", "h2"},
        {"nextProtos: h2, http/1.1", {"-alpn", "imap"}, true, "TLSv1.3", "", ""},
        {"nextProtos: , h2", {"-alpn", "h2"}, true, "TLSv1.3", "", "h2"},
        {"dynamicRecordSizingDisabled: true", {}, true, "TLSv1.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.custom + " / " + (c.args.empty() ? "" : c.args[0]));
        // The RSA pair is needed because the suites named in the table are ecdhe_rsa ones, which
        // an EC certificate cannot serve.
        ServerContext ctx =
            build(listenTunnel({pairOf(*serverRsa, "rsa.pem")}, "", "", {}, c.custom));
        Outcome out = serve(ctx, c.args);
        ASSERT_EQ(!out.server, c.accepted) << (out.server ? out.server->text : "");
        // A refused handshake leaves the remaining fields at their defaults, so there is nothing
        // to compare.
        if (!c.accepted) continue;
        EXPECT_EQ(out.version, c.version);
        if (!c.cipher.empty()) {
            EXPECT_EQ(out.cipher, c.cipher);
        }
        EXPECT_EQ(out.alpn, c.alpn);
        if (c.group) {
            EXPECT_EQ(out.group, c.group);
        }
    }
}

// The common names of the chain that s_client -showcerts printed, in order:
// the lines " 0 s:CN = name", one per certificate.
std::vector<std::string> chainNames(const std::string& printed) {
    std::vector<std::string> names;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t depth = line.find_first_not_of(' ');
        // Chain entries are indented and begin with their depth; blank lines, unindented lines and
        // those starting with another character are left out.
        if (depth == 0 || depth == std::string::npos || !std::isdigit(line[depth])) continue;
        const std::size_t subject = line.find(" s:CN", depth);
        // The digits must run right up to " s:CN". In " 0 s:CN = b.test" they start at index 1 and
        // both searches give 2, so the line counts.
        if (subject == std::string::npos ||
            line.find_first_not_of("0123456789", depth) != subject) {
            continue;
        }
        // Skips the five characters of " s:CN" and then the spaces and the equals sign: in that
        // example the search starts at 7 and the name at 10.
        std::size_t at = line.find_first_not_of(" =", subject + 5);
        if (at == std::string::npos) continue;
        // A comma or slash would begin the next part of the subject. Without one the length is
        // huge, and substr cuts it to the end of the line.
        names.push_back(line.substr(at, line.find_first_of(",/", at) - at));
    }
    return names;
}

// A client receives the chain of the key pair as the pair's text holds it,
// whether the context holds its only pair or chooses one for each
// connection, and nothing more: no chain is completed from the CA pool.
TEST_F(ServerTest, ChainSentAsThePairHoldsIt) {
    TestCert chained = makeCert({"chained.test", {"DNS:chained.test"}}, inter);
    // Leaf first, then its issuer: the order in which the client is expected to receive them.
    const CertKeyPair withChain{"c.pem", "c.key", chained.certPem + inter->certPem, chained.keyPem,
                                ""};
    const CertKeyPair alone = pairOf(*serverA, "a.pem");
    struct Case {
        const char* name;
        std::vector<CertKeyPair> pairs;
        std::vector<std::string> chain;  // the names received, the first asked for
    };
    // One pair alone and a choice between two are both covered, and where two are given the wanted
    // one is second, so it cannot be presented merely as the first.
    const Case cases[] = {
        {"the only pair, with an intermediate", {withChain}, {"chained.test", "Intermediate"}},
        {"the only pair, alone", {alone}, {"a.test"}},
        {"a chosen pair, with an intermediate",
         {alone, withChain},
         {"chained.test", "Intermediate"}},
        {"a chosen pair, alone", {withChain, alone}, {"a.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // CA A is in the pool for checking clients and could complete either chain, so an added
        // "CA A" in the names received would show here.
        ServerContext ctx = build(listenTunnel(c.pairs, "request", "", {{"ca.pem", caA->certPem}}));
        Outcome out = serve(ctx, {"-servername", c.chain.front(), "-showcerts"}, false);
        ASSERT_FALSE(out.server) << out.server->text;
        EXPECT_EQ(chainNames(out.client), c.chain) << out.client;
    }
}

TEST_F(ServerTest, SessionTicketsCanBeDisabled) {
    for (bool disabled : {false, true}) {
        ServerContext ctx = build(listenTunnel({pairOf(*serverA, "a.pem")}, "", "", {},
                                               disabled ? "sessionTicketsDisabled: true" : ""));
        // Under TLS 1.2 the ticket belongs to the handshake and is printed with the session, so it
        // is there when the output is read. The brief form does not show it.
        Outcome out = serve(ctx, {"-tls1_2"}, false);
        ASSERT_FALSE(out.server);
        EXPECT_EQ(out.client.find("TLS session ticket:") != std::string::npos, !disabled)
            << out.client;
    }
}

using ServerDeathTest = ServerTest;

TEST_F(ServerDeathTest, InvalidCustomTextsEndTheProcess) {
    // In this style the child runs the test binary afresh instead of continuing from a fork of a
    // process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Tunnel listenBad = listenTunnel({pairOf(*serverA, "a.pem")}, "", "", {}, "foo: bar");
    // The pattern is anchored at both ends, so the child may print nothing besides the message. An
    // unknown name gives "Unknown custom setting", whereas the known minVersion with a bad value
    // below gives "Invalid custom setting" and quotes the whole entry.
    EXPECT_EXIT(listenerContext(listenBad), ::testing::ExitedWithCode(2),
                "^ABORTED: Tunnel <127.0.0.1:8443 -> backend:80> listen settings is invalid.\n"
                "         Error: Unknown custom setting: \"foo\".\n$");

    Tunnel connectBad = listenTunnel({});
    connectBad.Connect.Custom = "minVersion: tls9";
    EXPECT_FALSE(backendSettings(connectBad)->has_value());  // tls off: never looked at
    // The same text becomes fatal once TLS is on for the backend.
    connectBad.Connect.ConnectTLS = true;
    EXPECT_EXIT(backendSettings(connectBad), ::testing::ExitedWithCode(2),
                "^ABORTED: Tunnel <127.0.0.1:8443 -> backend:80> connect settings is invalid.\n"
                "         Error: Invalid custom setting: \"minVersion: tls9\".\n$");
}

// The warnings of the build come out before the end.
TEST_F(ServerDeathTest, WarningsPrecedeTheEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CertKeyPair broken{"a.pem", "a.key", serverA->certPem, serverB->keyPem, ""};
    // These are the faults that buildServerContext hands back silently in its report;
    // listenerContext prints them in the same order, the pair before the CA file, and ends with
    // the custom text and exit code 2.
    EXPECT_EXIT(listenerContext(listenTunnel({broken}, "", "", {{"only-key.pem", clientB->keyPem}},
                                             "foo: bar")),
                ::testing::ExitedWithCode(2),
                "^WARNING: Failed to load server certificate: a.pem.\n"
                "         Error: tls: private key does not match public key.\n"
                "WARNING: Falied to load CA certificate file: only-key.pem.\n"
                "ABORTED: Tunnel <127.0.0.1:8443 -> backend:80> listen settings is invalid.\n"
                "         Error: Unknown custom setting: \"foo\".\n$");
}

}  // namespace
}  // namespace wc
