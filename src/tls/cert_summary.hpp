// What the status pages tell of the certificates a configuration loaded:
// each one's subject, serial number, names and the end of its validity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wc {

struct CertificateSummary {
    std::string subject;             // in RFC 2253 form, "CN=a,O=b"
    std::string serial;              // hexadecimal, upper case
    std::vector<std::string> names;  // subject alternative names: "DNS:a", "IP:1.2.3.4", ...
    int64_t notAfter = 0;            // seconds since the epoch
};

// The certificates of a PEM text (a chain, leaf first), in order: every
// CERTIFICATE block that parses; the others are passed over.
std::vector<CertificateSummary> summarizeCertificates(std::string_view pem);

}  // namespace wc
