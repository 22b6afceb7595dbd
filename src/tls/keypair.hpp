// Key pairs: a certificate chain with the private key of its first
// certificate, decoded from PEM texts. The key may be encrypted in the legacy
// PEM way (a "DEK-Info" header) with a pass phrase.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "tls/ossl.hpp"
#include "tls/pem.hpp"

namespace wc {

struct KeyPair {
    std::vector<X509Ptr> chain;  // every certificate of the text, in order; [0] owns the key
    EvpPkeyPtr key;

    X509* leaf() const { return chain.front().get(); }
};

// The failure text of a legacy encrypted key whose pass phrase is wrong (or
// missing); callers recognise a wrong pass phrase by this text alone.
inline constexpr std::string_view kIncorrectPassword = "x509: decryption password incorrect";

// Decodes the chain from every CERTIFICATE block of `certPem` and the key
// from the first PEM block of `keyPem` (PKCS #1, PKCS #8 or SEC 1; a legacy
// encrypted block is decrypted with `passphrase` first), and checks that the
// key belongs to the first certificate. The objects come from `library`
// (null: the process's default context). Keeps no state; safe in any thread.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                            std::string_view passphrase, OSSL_LIB_CTX* library = nullptr);

// Decrypts a legacy encrypted PEM block (RFC 1423: DES-CBC, DES-EDE3-CBC,
// AES-128-CBC, AES-192-CBC or AES-256-CBC named in its "DEK-Info" header)
// and removes the fill bytes. Fill bytes that are not valid give
// kIncorrectPassword.
Result<std::string> decryptLegacyPem(const PemBlock& block, std::string_view passphrase);

}  // namespace wc
