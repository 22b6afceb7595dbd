// The custom settings language: what each text sets and the exact error
// text of each invalid entry.
#include <gtest/gtest.h>

#include <cctype>

#include "tls/custom.hpp"
#include "tls/ossl.hpp"

namespace wc {
namespace {

// Runs setting texts through applyCustom and compares the error text and the whole TlsSettings
// record afterwards. Expected records come from with(), which starts from a default record and
// lets a lambda change just the fields the text should set, so a stray change elsewhere fails too.
// A second test applies two texts to one record to see what a failure leaves behind. The last
// sends the names of cipherSuiteNames() through the same parser and compares the resulting numbers
// with OpenSSL's own table.
TlsSettings with(auto change) {
    TlsSettings s;
    change(s);
    return s;
}

TEST(ApplyCustom, TextsAndTheirResults) {
    struct Case {
        std::string text;
        TlsSettings settings;  // the record afterwards, from an empty one
        std::string error;     // empty: success
    };
    const Case cases[] = {
        {"", {}, ""},
        {"   ", {}, ""},
        {";;;", {}, ""},
        {"verbose", {}, ""},
        {"MaxVersion : TLS1.2", with([](auto& s) { s.maxVersion = 0x0303; }), ""},
        {"minVersion: ssl3.0; maxVersion: tls1.3",
         with([](auto& s) { s.minVersion = 0x0300, s.maxVersion = 0x0304; }), ""},
        {"minversion: tls1.0;minversion:tls1.1", with([](auto& s) { s.minVersion = 0x0302; }), ""},
        {"minVersion: TLS 1.2", {}, "Invalid custom setting: \"minVersion: TLS 1.2\""},
        {"maxVersion:", {}, "Invalid custom setting: \"maxVersion: \""},
        {"maxVersion: tls1.3; foo: bar", with([](auto& s) { s.maxVersion = 0x0304; }),
         "Unknown custom setting: \"foo\""},
        {"nextProtos: h2, imap", with([](auto& s) {
             s.nextProtos = {"h2", "imap"};
         }),
         ""},
        {"nextProtos:", with([](auto& s) { s.nextProtos = {""}; }), ""},
        {"nextProtos: H2,,x:y", with([](auto& s) {
             // The letter case of H2 is kept, the gap between two commas stays as an empty name,
             // and a colon after the first belongs to the value.
             s.nextProtos = {"H2", "", "x:y"};
         }),
         ""},
        {"nextProtos: a; nextProtos: b", with([](auto& s) { s.nextProtos = {"b"}; }), ""},
        {"cipherSuites: ECDHE_RSA-AES_128_GCM_SHA256",
         with([](auto& s) { s.cipherSuites = {0xC02F}; }), ""},
        {"ciphersuites: rsa-rc4_128_sha, ecdhe_ecdsa-chacha20_poly1305_sha256,rsa-rc4_128_sha",
         with([](auto& s) {
             // Numbers follow the order of the text and a repeated name is kept: rsa-rc4_128_sha
             // gives 0x0005 in first and third place.
             s.cipherSuites = {0x0005, 0xCCA9, 0x0005};
         }),
         ""},
        {"cipherSuites: ecdhe_rsa-aes_128_gcm_sha256,",
         {},
         "Invalid custom setting: \"cipherSuites: \""},
        {"cipherSuites: ecdhe_rsa-aes_128_gcm_sha256, TLS_AES_128_GCM_SHA256",
         {},
         "Invalid custom setting: \"cipherSuites: tls_aes_128_gcm_sha256\""},
        {"curvePreferences: X25519, p521,P384 ,p256", with([](auto& s) {
             // The text's order counts, not the numeric one. Names match in either letter case,
             // and blanks round the commas are dropped.
             s.curvePreferences = {29, 25, 24, 23};
         }),
         ""},
        {"curvePreferences: P256, X448", {}, "Invalid custom setting: \"CurvePreferences: X448\""},
        {"curvePreferences: P-256", {}, "Invalid custom setting: \"CurvePreferences: P-256\""},
        {"sessionTicketsDisabled: true", with([](auto& s) { s.sessionTicketsDisabled = true; }),
         ""},
        {"sessionTicketsDisabled: true; sessionTicketsDisabled: false", {}, ""},
        {"SessionTicketsDisabled: TRUE",
         {},
         "Invalid custom setting: \"SessionTicketsDisabled: TRUE\""},
        {"dynamicRecordSizingDisabled: true",
         with([](auto& s) { s.dynamicRecordSizingDisabled = true; }), ""},
        {"dynamicRecordSizingDisabled: True",
         {},
         "Invalid custom setting: \"DynamicRecordSizingDisabled: True\""},
        {"dynamicRecordSizingDisabled: 1",
         {},
         "Invalid custom setting: \"DynamicRecordSizingDisabled: 1\""},
        {" : tls1.2", {}, "Unknown custom setting: \"\""},
        {"Min Version: tls1.2", {}, "Unknown custom setting: \"min version\""},
        {"minVersion; maxVersion: tls1.2", with([](auto& s) { s.maxVersion = 0x0303; }), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TlsSettings s;
        Error err = applyCustom(c.text, s);
        EXPECT_EQ(err ? err->text : "", c.error);
        // Compared after a failure too: entries before the bad one stay applied, so "maxVersion:
        // tls1.3; foo: bar" must leave maxVersion at 0x0304.
        EXPECT_EQ(s, c.settings);
    }
}

TEST(ApplyCustom, FailedListLeavesTheEarlierListInPlace) {
    TlsSettings s;
    ASSERT_FALSE(applyCustom("curvePreferences: p384; cipherSuites: rsa-aes_128_cbc_sha", s));
    // x448 fails after p256 was read as valid, so a list may be stored only once all of it has
    // been read. The bad suite entry behind it must not touch the suites either, whether or not it
    // is reached.
    EXPECT_TRUE(applyCustom("curvePreferences: p256, x448; cipherSuites: nope", s));
    EXPECT_EQ(s.curvePreferences, std::vector<uint16_t>{24});
    EXPECT_EQ(s.cipherSuites, std::vector<uint16_t>{0x002F});
}

// Each name maps to the registry number of its standard suite: the library
// knows the standard name of every number it implements.
TEST(ApplyCustom, SuiteNamesMatchTheRegistry) {
    // SSL_CIPHER_find looks numbers up through an SSL object, so one is made without a connection.
    SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
    SslPtr ssl(SSL_new(ctx.get()));
    int implemented = 0;
    for (const CipherSuiteName& suite : cipherSuiteNames()) {
        TlsSettings s;
        ASSERT_FALSE(applyCustom("cipherSuites: " + std::string(suite.name), s)) << suite.name;
        ASSERT_EQ(s.cipherSuites.size(), 1u);
        const std::string name(suite.name);
        // The first hyphen parts key exchange from cipher: ecdhe_rsa-aes_128_gcm_sha256 becomes
        // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256.
        const size_t dash = name.find('-');
        std::string standard = "TLS_" + name.substr(0, dash) + "_WITH_" + name.substr(dash + 1);
        for (char& ch : standard)
            ch = static_cast<char>(std::toupper(ch));
        // High byte first, as on the wire: 0xC02F becomes {0xC0, 0x2F}.
        const unsigned char id[2] = {static_cast<unsigned char>(s.cipherSuites[0] >> 8),
                                     static_cast<unsigned char>(s.cipherSuites[0])};
        // Null means the library lacks the suite, which is no failure here; the count after the
        // loop makes sure that enough suites were compared.
        if (const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl.get(), id)) {
            EXPECT_EQ(SSL_CIPHER_standard_name(cipher), standard);
            ++implemented;
        }
    }
    EXPECT_GE(implemented, 14);  // all but the RC4 and 3DES suites
}

}  // namespace
}  // namespace wc
