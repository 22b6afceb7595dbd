// A tunnel's TLS listener on arbitrary bytes sent as the client's first
// flight: the server context is built from a listen side as the engine
// builds it, with key pairs made at start-up, and each input drives one
// server session over memory BIOs until the handshake wants bytes that are
// not there or fails.
//
// The first byte chooses the listen side (see kSides), the second the size
// of the pieces the rest is fed in (0: all at once), so that records and
// messages split across reads are reached too.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "tls/context.hpp"
#include "tls/server.hpp"

namespace {

struct Generated {
    std::string certPem;
    std::string keyPem;
};

void require(bool ok) {
    if (!ok) std::abort();
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

// A self-signed certificate for `name` (also its DNS name) with a new key.
Generated selfSigned(EVP_PKEY* key, const std::string& name) {
    wc::X509Ptr cert(X509_new());
    require(cert != nullptr);
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, ("DNS:" + name).c_str());
    require(san != nullptr);
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    require(X509_sign(x, key, EVP_sha256()) > 0);

    wc::BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(certBio.get(), x) == 1);
    require(PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) ==
            1);
    return {bioText(certBio.get()), bioText(keyBio.get())};
}

struct Side {
    std::string_view clientAuth;
    std::string_view clientVerify;
    bool clientPool;
    std::string_view custom;
};

constexpr std::array<Side, 5> kSides{{
    {"", "", false, ""},
    {"required", "", true, ""},
    {"optional", "cert", true, ""},
    {"any", "", false,
     "minVersion: tls1.2; maxVersion: tls1.2; cipherSuites: ecdhe_rsa-aes_128_gcm_sha256, "
     "ecdhe_ecdsa-aes_256_gcm_sha384; curvePreferences: x25519; nextProtos: h2; "
     "sessionTicketsDisabled: true"},
    {"request", "", false, "minVersion: tls1.0; nextProtos: h2, http/1.1"},
}};

std::vector<wc::ServerContext> buildContexts() {
    wc::EvpPkeyPtr rsa(EVP_RSA_gen(2048));
    wc::EvpPkeyPtr ec(EVP_EC_gen("P-256"));
    require(rsa && ec);
    const Generated a = selfSigned(rsa.get(), "a.example");
    const Generated b = selfSigned(ec.get(), "b.example");

    std::vector<wc::ServerContext> contexts;
    for (const Side& side : kSides) {
        wc::Tunnel t;
        t.Listen.Addr = "127.0.0.1";
        t.Listen.Port = 443;
        t.Listen.Certs = std::vector<wc::CertKeyPair>{
            {"a.crt", "a.key", a.certPem, a.keyPem, ""},
            {"b.crt", "b.key", b.certPem, b.keyPem, ""},
        };
        t.Listen.ClientAuth = side.clientAuth;
        t.Listen.ClientVerify = side.clientVerify;
        if (side.clientPool) t.Listen.CADatas = std::vector<wc::CertItem>{{"b.crt", b.certPem}};
        t.Listen.Custom = side.custom;
        wc::TlsReport report;
        wc::Result<wc::ServerContext> ctx = wc::buildServerContext(t, report);
        require(static_cast<bool>(ctx));
        contexts.push_back(std::move(*ctx));
    }
    return contexts;
}

const std::vector<wc::ServerContext>& contexts() {
    static const std::vector<wc::ServerContext> built = buildContexts();
    return built;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    contexts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return -1;
    const wc::ServerContext& server = contexts()[data[0] % kSides.size()];
    const size_t piece = data[1] ? data[1] : size;
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

    wc::Result<wc::SslPtr> made = server.newSession(-1);
    require(static_cast<bool>(made));
    SSL* ssl = made->get();
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    require(in && out);
    // An empty input asks for more instead of ending the stream, as a
    // non-blocking socket with nothing ready does.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);

    for (;;) {
        const size_t n = rest.size() < piece ? rest.size() : piece;
        if (n > 0) require(BIO_write(in, rest.data(), static_cast<int>(n)) == static_cast<int>(n));
        rest.remove_prefix(n);
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl);
        (void)BIO_reset(out);
        if (rc == 1) break;
        if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) {
            (void)wc::handshakeError(ssl, rc);
            break;
        }
        if (rest.empty()) break;
    }
    ERR_clear_error();
    return 0;
}
