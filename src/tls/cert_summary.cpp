#include "tls/cert_summary.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "tls/ossl.hpp"
#include "tls/pem.hpp"

namespace wc {
namespace {

std::string subjectOf(const X509* cert) {
    const BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::string serialOf(const X509* cert) {
    const std::unique_ptr<BIGNUM, OsslFree<BN_free>> bn(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!bn) return {};
    const std::unique_ptr<char, OsslFree<[](char* p) { OPENSSL_free(p); }>> hex(
        BN_bn2hex(bn.get()));
    return hex ? std::string(hex.get()) : std::string();
}

int64_t notAfterOf(const X509* cert) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return 0;
    return static_cast<int64_t>(::timegm(&tm));
}

std::string text(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
            static_cast<std::size_t>(ASN1_STRING_length(s))};
}

std::string addressText(const ASN1_OCTET_STRING* ip) {
    char buf[INET6_ADDRSTRLEN] = {};
    const int len = ASN1_STRING_length(ip);
    const int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : AF_UNSPEC;
    if (family == AF_UNSPEC || !::inet_ntop(family, ASN1_STRING_get0_data(ip), buf, sizeof buf))
        return {};
    return buf;
}

std::vector<std::string> namesOf(const X509* cert) {
    std::vector<std::string> names;
    const std::unique_ptr<GENERAL_NAMES, OsslFree<GENERAL_NAMES_free>> all(
        static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; all && i < sk_GENERAL_NAME_num(all.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(all.get(), i);
        switch (name->type) {
            case GEN_DNS:
                names.push_back("DNS:" + text(name->d.dNSName));
                break;
            case GEN_IPADD:
                names.push_back("IP:" + addressText(name->d.iPAddress));
                break;
            case GEN_EMAIL:
                names.push_back("email:" + text(name->d.rfc822Name));
                break;
            case GEN_URI:
                names.push_back("URI:" + text(name->d.uniformResourceIdentifier));
                break;
            default:
                break;
        }
    }
    return names;
}

}  // namespace

std::vector<CertificateSummary> summarizeCertificates(std::string_view pem) {
    std::vector<CertificateSummary> summaries;
    for (const PemBlock& block : pemBlocks(pem)) {
        if (block.type != "CERTIFICATE") continue;
        const auto* der = reinterpret_cast<const unsigned char*>(block.bytes.data());
        const X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(block.bytes.size())));
        if (!cert) continue;
        summaries.push_back({subjectOf(cert.get()), serialOf(cert.get()), namesOf(cert.get()),
                             notAfterOf(cert.get())});
    }
    // What a block that did not parse left in the thread's queue.
    ERR_clear_error();
    return summaries;
}

}  // namespace wc
