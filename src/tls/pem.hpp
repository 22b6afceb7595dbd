// PEM blocks: the type, the headers and the decoded bytes of each
// "-----BEGIN type-----" ... "-----END type-----" section of a text; and the
// certificates of a CA file and the CRLs of a CRL file, as loading checks them
// and as the CA pools take them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls/ossl.hpp"

namespace wc {

struct PemBlock {
    std::string type;
    std::vector<std::pair<std::string, std::string>> headers;  // in text order
    std::string bytes;

    // The value of the last header named exactly `name`, or null.
    const std::string* header(std::string_view name) const;
};

// Every well-formed block of the text, in order; text outside blocks and
// malformed blocks are passed over.
std::vector<PemBlock> pemBlocks(std::string_view text);

// The first well-formed block of the text, if there is one.
std::optional<PemBlock> firstPemBlock(std::string_view text);

// The X.509 certificate in `der`, or null. Its objects (its key above all)
// come from `library` (null: the process's default context).
X509Ptr decodeCertificate(const std::string& der, OSSL_LIB_CTX* library = nullptr);

// The certificates of a CA file's text, in order: every block of type
// CERTIFICATE without a header section (any lines before a blank line) whose
// bytes parse as an X.509 certificate. Other blocks and text outside blocks
// are passed over; the first malformed block ends the reading, and nothing
// after it counts. A CA file holds a certificate when this is not empty.
// The certificates come from `library`, as decodeCertificate's do.
std::vector<X509Ptr> caCertificates(std::string_view text, OSSL_LIB_CTX* library = nullptr);

// The CRLs of a CRL file's text, read by the same rules from the blocks of
// type X509 CRL, and made in `library`. A CRL file holds a CRL when this is
// not empty.
std::vector<X509CrlPtr> crlsOf(std::string_view text, OSSL_LIB_CTX* library = nullptr);

// True when one of the CRLs is past its next update now.
bool anyCrlExpired(const std::vector<X509CrlPtr>& crls);

}  // namespace wc
