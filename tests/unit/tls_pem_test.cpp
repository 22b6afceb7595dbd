// The certificates of a CA file's text, the one rule by which loading accepts
// a CA file and a CA pool takes its certificates: which blocks count, which
// are passed over, and the malformed block that ends the reading.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "tls/pem.hpp"
#include "tls_support.hpp"

namespace wc {
namespace {

using test::makeCert;
using test::TestCert;

// The base64 lines of a single-block PEM text, without its BEGIN and END lines.
std::string body(const std::string& pem) {
    const size_t start = pem.find('\n') + 1;
    const size_t end = pem.rfind("-----END");
    return pem.substr(start, end - start);
}

std::string block(const std::string& type, const std::string& inside) {
    return "-----BEGIN " + type + "-----\n" + inside + "-----END " + type + "-----\n";
}

TEST(PemTest, CaCertificates) {
    const TestCert a = makeCert({"A", {}, true});
    const TestCert b = makeCert({"B", {}, true});
    const std::string bad64 = block("CERTIFICATE", "MIIB!!!notbase64\n");
    struct Case {
        const char* what;
        std::string text;
        std::vector<const TestCert*> certs;  // what the text gives, in order
    };
    const Case cases[] = {
        {"one", a.certPem, {&a}},
        {"two, in order", b.certPem + a.certPem, {&b, &a}},
        {"CRLF line ends", replaceAll(a.certPem, "\n", "\r\n"), {&a}},
        {"inside other text", "Subject: A\n" + a.certPem + "trailing words", {&a}},
        {"a key block passed over", a.keyPem + b.certPem, {&b}},
        {"only a key", a.keyPem, {}},
        {"nothing", "", {}},
        {"TRUSTED CERTIFICATE is another type", block("TRUSTED CERTIFICATE", body(a.certPem)), {}},
        {"bytes that are no certificate are passed over",
         block("CERTIFICATE", "AAAA\n") + a.certPem,
         {&a}},
        {"a header line", block("CERTIFICATE", "Note: A\n\n" + body(a.certPem)), {}},
        // The daemon's pool once took these two, which loading refused.
        {"lines before a blank line are a header section",
         block("CERTIFICATE", "the A certificate\n\n" + body(a.certPem)) + b.certPem,
         {&b}},
        {"a malformed block ends the reading", bad64 + a.certPem, {}},
        {"what comes after a malformed block counts for nothing",
         a.certPem + bad64 + b.certPem,
         {&a}},
        {"a wrong END line is malformed",
         replaceAll(a.certPem, "-----END CERTIFICATE-----", "-----END CERT-----") + b.certPem,
         {}},
        {"a block without its END line", "-----BEGIN CERTIFICATE-----\n" + body(a.certPem), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<X509Ptr> got = caCertificates(c.text);
        ASSERT_EQ(got.size(), c.certs.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(test::derOf(got[i].get()), test::derOf(c.certs[i]->cert.get()));
    }
}

}  // namespace
}  // namespace wc
