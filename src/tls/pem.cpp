#include "tls/pem.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/text.hpp"

namespace wc {
namespace {

// Header lines "Name: value" as the library hands them over, joined by
// line ends; name and value lose their surrounding white space.
std::vector<std::pair<std::string, std::string>> parseHeaders(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const std::string& line : split(text, "\n")) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string_view name = std::string_view(line).substr(0, colon);
        std::string_view value = std::string_view(line).substr(colon + 1);
        headers.emplace_back(trimSpace(name), trimSpace(value));
    }
    return headers;
}

// One block as the library reads it: the header section is the text before
// a blank line, as it stands.
struct RawBlock {
    std::string type, header, bytes;
};

// Reads the block at the BIO's position; nullopt when there is no
// well-formed one there, with the library's failure left queued.
std::optional<RawBlock> readRawBlock(BIO* bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) return std::nullopt;
    RawBlock block{name, header,
                   std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The bytes of a key block are the key itself.
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    return block;
}

// Reads the next well-formed block from the BIO; nullopt at the end.
std::optional<PemBlock> readBlock(BIO* bio) {
    for (;;) {
        const size_t before = BIO_ctrl_pending(bio);
        if (std::optional<RawBlock> raw = readRawBlock(bio)) {
            return PemBlock{std::move(raw->type), parseHeaders(raw->header), std::move(raw->bytes)};
        }
        const unsigned long err = ERR_peek_last_error();
        ERR_clear_error();
        const bool atEnd =
            ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
        // A malformed block is skipped; a failure that consumed nothing ends
        // the search, so that it always comes to an end.
        if (atEnd || BIO_ctrl_pending(bio) >= before) return std::nullopt;
    }
}

// What `d2i` parses, made in the library context first (null: the
// process's default one), of the bytes; a failed parse frees what was made.
template <class Ptr, class New, class D2i>
Ptr decoded(const std::string& der, OSSL_LIB_CTX* library, New make, D2i d2i) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    auto* made = make(library, nullptr);
    return Ptr(made ? d2i(&made, &p, static_cast<long>(der.size())) : nullptr);
}

// What `decode` makes of every block of `type` without a header section, in
// order; the first malformed block ends the reading.
template <class Ptr, class Decode>
std::vector<Ptr> parsedBlocks(std::string_view text, std::string_view type, Decode decode) {
    std::vector<Ptr> parsed;
    BioPtr bio = memoryBio(text);
    if (!bio) return parsed;
    while (std::optional<RawBlock> block = readRawBlock(bio.get())) {
        if (block->type != type || !block->header.empty()) continue;
        Ptr object = decode(block->bytes);
        if (object) parsed.push_back(std::move(object));
    }
    // The end of the text, or the block that ended the reading, and the
    // bytes that did not parse: none of them is a fault.
    ERR_clear_error();
    return parsed;
}

}  // namespace

const std::string* PemBlock::header(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [key, value] : headers) {
        if (key == name) found = &value;
    }
    return found;
}

std::vector<PemBlock> pemBlocks(std::string_view text) {
    std::vector<PemBlock> blocks;
    BioPtr bio = memoryBio(text);
    if (!bio) return blocks;
    while (auto block = readBlock(bio.get()))
        blocks.push_back(std::move(*block));
    return blocks;
}

std::optional<PemBlock> firstPemBlock(std::string_view text) {
    BioPtr bio = memoryBio(text);
    if (!bio) return std::nullopt;
    return readBlock(bio.get());
}

X509Ptr decodeCertificate(const std::string& der, OSSL_LIB_CTX* library) {
    return decoded<X509Ptr>(der, library, X509_new_ex, d2i_X509);
}

std::vector<X509Ptr> caCertificates(std::string_view text, OSSL_LIB_CTX* library) {
    return parsedBlocks<X509Ptr>(text, "CERTIFICATE", [library](const std::string& der) {
        return decodeCertificate(der, library);
    });
}

std::vector<X509CrlPtr> crlsOf(std::string_view text, OSSL_LIB_CTX* library) {
    return parsedBlocks<X509CrlPtr>(text, "X509 CRL", [library](const std::string& der) {
        return decoded<X509CrlPtr>(der, library, X509_CRL_new_ex, d2i_X509_CRL);
    });
}

bool anyCrlExpired(const std::vector<X509CrlPtr>& crls) {
    for (const X509CrlPtr& crl : crls) {
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
        if (next && X509_cmp_current_time(next) < 0) return true;
    }
    return false;
}

}  // namespace wc
