/*
 * Turns PEM certificate text and PEM key text into a KeyPair whose private key has been compared
 * with the leaf's public key. X509KeyPair takes the first block of the key text, sends it through
 * decryptLegacyPem when it carries a DEK-Info header, and hands the result to pair, which parses
 * the chain, then the key, then compares the two. Two library contexts are in play: legacy
 * decryption fetches its algorithms from the one legacyContext holds, while certificates and key
 * are decoded in the context the caller passes.
 */
#include "tls/keypair.hpp"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <climits>
#include <optional>

#include "common/secret.hpp"

namespace wc {
namespace {

// The block size serves three checks: the IV must have exactly that length, the ciphertext must be
// a multiple of it, and the fill may not exceed it.
struct LegacyCipher {
    std::string_view name;  // as "DEK-Info" names it
    size_t blockSize;
};

constexpr std::array<LegacyCipher, 5> kLegacyCiphers{{
    {"DES-CBC", 8},
    {"DES-EDE3-CBC", 8},
    {"AES-128-CBC", 16},
    {"AES-192-CBC", 16},
    {"AES-256-CBC", 16},
}};

// A library context of our own for legacy PEM decryption, with the default
// provider and, when it can be loaded, the legacy one (DES-CBC lives there).
// Keeping it apart leaves the process-wide context, and so every TLS
// connection, free of the legacy algorithms. Built once, never freed.
struct LegacyContext {
    // Null when it could not be created; fetchCipher then reports the cipher as unavailable.
    OSSL_LIB_CTX* ctx = nullptr;
    bool legacyLoaded = false;
};

const LegacyContext& legacyContext() {
    // A function-local static, so threads that arrive together wait for one initialisation and
    // then share the result.
    static const LegacyContext context = [] {
        LegacyContext c;
        c.ctx = OSSL_LIB_CTX_new();
        if (c.ctx) {
            // Loaded by name because loading any provider explicitly stops OpenSSL from falling
            // back to the default one by itself; with "legacy" alone, AES and MD5 could not be
            // fetched.
            OSSL_PROVIDER_load(c.ctx, "default");
            c.legacyLoaded = OSSL_PROVIDER_load(c.ctx, "legacy") != nullptr;
        }
        // A failed load of the legacy provider is tolerated, so its error must not linger in the
        // thread's queue and pass for the reason of a later failure.
        ERR_clear_error();
        return c;
    }();
    return context;
}

// Accepts either letter case and refuses an odd length or any other character: "1F" gives the one
// byte 31 (1 << 4 | 15). Empty text gives an empty string, which the caller's IV length check then
// refuses.
std::optional<std::string> decodeHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

using CipherPtr = std::unique_ptr<EVP_CIPHER, OsslFree<EVP_CIPHER_free>>;
using MdPtr = std::unique_ptr<EVP_MD, OsslFree<EVP_MD_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslFree<EVP_CIPHER_CTX_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, OsslFree<OSSL_DECODER_CTX_free>>;

Result<CipherPtr> fetchCipher(std::string_view name) {
    const LegacyContext& lc = legacyContext();
    // A null context would make OpenSSL fetch from the process-wide one, so the fetch is skipped
    // instead.
    CipherPtr cipher(lc.ctx ? EVP_CIPHER_fetch(lc.ctx, std::string(name).c_str(), nullptr)
                            : nullptr);
    ERR_clear_error();
    if (cipher) return cipher;
    if (name == "DES-CBC" && !lc.legacyLoaded) {
        return ErrorInfo{
            "x509: DES-CBC decryption needs the OpenSSL legacy provider, which "
            "could not be loaded"};
    }
    return ErrorInfo{"x509: cipher " + std::string(name) + " is not available"};
}

// Fill bytes (RFC 1423): n bytes of value n, 1 <= n <= block size.
Result<std::string> removeFill(std::string data, size_t blockSize) {
    // Needs non-empty data, which decryptLegacyPem ensures by refusing empty ciphertext. For
    // example, 16 bytes ending in 03 03 03 come out as 13. A wrong pass phrase can leave valid
    // fill by chance; the garbage then goes on to the key parser.
    const size_t n = static_cast<unsigned char>(data.back());
    bool valid = n > 0 && n <= blockSize && n <= data.size();
    // When n exceeds the size the start index wraps around, but `valid` is already false and the
    // loop never runs.
    for (size_t i = data.size() - n; valid && i < data.size(); ++i)
        valid = static_cast<unsigned char>(data[i]) == n;
    if (!valid) {
        wipe(data);
        return ErrorInfo{std::string(kIncorrectPassword)};
    }
    data.resize(data.size() - n);
    return data;
}

// Returning 0 tells the decoder that no pass phrase could be had, so decoding an encrypted key
// fails.
int refusePassphrase(char*, size_t, size_t*, const OSSL_PARAM*, void*) {
    return 0;
}

// A private key in DER, in any of the unencrypted forms PKCS #1, PKCS #8
// or SEC 1. An encrypted PKCS #8 key is refused: no pass phrase is offered.
EvpPkeyPtr parsePrivateKey(const std::string& der, OSSL_LIB_CTX* library) {
    EVP_PKEY* pkey = nullptr;
    DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", nullptr, nullptr,
                                                     EVP_PKEY_KEYPAIR, library, nullptr));
    // The decoder context can be created even when no decoder suits the request, hence the count.
    if (!dctx || OSSL_DECODER_CTX_get_num_decoders(dctx.get()) == 0) return nullptr;
    OSSL_DECODER_CTX_set_passphrase_cb(dctx.get(), refusePassphrase, nullptr);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    size_t len = der.size();
    // Bytes left over after the key are a failure too; a key may have been decoded by then, so it
    // is freed here.
    if (OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1 || len != 0) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return EvpPkeyPtr(pkey);
}

// The space before the suffix is part of the match. "ENCRYPTED PRIVATE KEY" passes here and fails
// later, in parsePrivateKey.
bool isPrivateKeyType(std::string_view type) {
    return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// Keeps the certificates in text order and skips blocks of other types. The number in the error
// counts certificates from 0, not blocks: in a text of key, good certificate, bad certificate, the
// bad one is 1.
Result<std::vector<X509Ptr>> parseChain(std::string_view certPem, OSSL_LIB_CTX* library) {
    std::vector<X509Ptr> chain;
    for (const PemBlock& block : pemBlocks(certPem)) {
        if (block.type != "CERTIFICATE") continue;
        X509Ptr cert = decodeCertificate(block.bytes, library);
        if (!cert) {
            return ErrorInfo{"tls: failed to parse certificate " + std::to_string(chain.size()) +
                             ": " + takeOsslError("malformed certificate")};
        }
        chain.push_back(std::move(cert));
    }
    if (chain.empty()) return ErrorInfo{"tls: no certificate found in the certificate text"};
    return chain;
}

// Pairs the certificate text with the (decrypted) key block.
Result<KeyPair> pair(std::string_view certPem, const std::optional<PemBlock>& keyBlock,
                     OSSL_LIB_CTX* library) {
    auto chain = parseChain(certPem, library);
    if (!chain) return Result<KeyPair>::fail(chain.error());
    if (!keyBlock) return ErrorInfo{"tls: no private key found in the key text"};
    if (!isPrivateKeyType(keyBlock->type)) {
        return ErrorInfo{"tls: the key text begins with a " + keyBlock->type +
                         " block, not a private key"};
    }
    EvpPkeyPtr key = parsePrivateKey(keyBlock->bytes, library);
    ERR_clear_error();
    if (!key) return ErrorInfo{"tls: failed to parse private key"};
    KeyPair kp{std::move(*chain), std::move(key)};
    // EVP_PKEY_eq gives 0 for different keys and a negative value for keys of different types or
    // an unsupported comparison, so only 1 counts as a match.
    const int same = EVP_PKEY_eq(X509_get0_pubkey(kp.leaf()), kp.key.get());
    ERR_clear_error();
    if (same != 1) return ErrorInfo{"tls: private key does not match public key"};
    return kp;
}

}  // namespace

Result<std::string> decryptLegacyPem(const PemBlock& block, std::string_view passphrase) {
    const std::string* dek = block.header("DEK-Info");
    if (!dek) return ErrorInfo{"x509: no DEK-Info header in block"};
    const size_t comma = dek->find(',');
    if (comma == std::string::npos) return ErrorInfo{"x509: malformed DEK-Info header"};
    const std::string_view mode = std::string_view(*dek).substr(0, comma);
    const LegacyCipher* spec = nullptr;
    for (const LegacyCipher& c : kLegacyCiphers) {
        if (c.name == mode) spec = &c;
    }
    if (!spec) return ErrorInfo{"x509: unknown encryption mode"};
    const auto iv = decodeHex(std::string_view(*dek).substr(comma + 1));
    if (!iv) return ErrorInfo{"x509: malformed DEK-Info IV"};
    if (iv->size() != spec->blockSize) return ErrorInfo{"x509: incorrect IV size"};
    const std::string& data = block.bytes;
    // The upper bound is there because EVP_DecryptUpdate takes its length as an int.
    if (data.empty() || data.size() % spec->blockSize != 0 || data.size() > INT_MAX) {
        return ErrorInfo{"x509: encrypted PEM data is not a whole number of blocks"};
    }
    if (passphrase.size() > INT_MAX) return ErrorInfo{"x509: pass phrase too long"};

    auto cipher = fetchCipher(spec->name);
    if (!cipher) return Result<std::string>::fail(cipher.error());
    // The context is not null here, since fetchCipher would have failed without it.
    MdPtr md5(EVP_MD_fetch(legacyContext().ctx, "MD5", nullptr));
    CipherCtxPtr cctx(EVP_CIPHER_CTX_new());
    if (!md5 || !cctx) return ErrorInfo{"x509: " + takeOsslError("MD5 is not available")};

    // The key: MD5 over (previous digest, pass phrase, first 8 IV bytes),
    // repeated until it is long enough, one iteration each.
    unsigned char key[EVP_MAX_KEY_LENGTH];
    const auto* salt = reinterpret_cast<const unsigned char*>(iv->data());
    // An AES-256 key of 32 bytes takes two 16-byte digests; DES-EDE3 needs 24 bytes and uses one
    // and a half.
    if (EVP_BytesToKey(cipher->get(), md5.get(), salt,
                       reinterpret_cast<const unsigned char*>(passphrase.data()),
                       static_cast<int>(passphrase.size()), 1, key, nullptr) <= 0) {
        return ErrorInfo{"x509: " + takeOsslError("key derivation failed")};
    }
    // One spare block, since EVP_DecryptUpdate may require room beyond the input length.
    std::string out(data.size() + spec->blockSize, '\0');
    int n1 = 0, n2 = 0;
    auto* outp = reinterpret_cast<unsigned char*>(out.data());
    // Each step runs only if the one before succeeded. Padding is switched off so that removeFill
    // judges the fill and a bad one yields its password error rather than a library error.
    const bool ok =
        EVP_DecryptInit_ex2(cctx.get(), cipher->get(), key,
                            reinterpret_cast<const unsigned char*>(iv->data()), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(cctx.get(), 0) == 1 &&
        EVP_DecryptUpdate(cctx.get(), outp, &n1,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) == 1 &&
        EVP_DecryptFinal_ex(cctx.get(), outp + n1, &n2) == 1;
    // Comes before the result is looked at, so a failed decryption clears the key as well.
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        wipe(out);
        return ErrorInfo{"x509: " + takeOsslError("decryption failed")};
    }
    out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
    return removeFill(std::move(out), spec->blockSize);
}

// The pass phrase is used only when the key block has a DEK-Info header. Decryption comes first,
// so a wrong pass phrase is reported ahead of a bad certificate.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                            std::string_view passphrase, OSSL_LIB_CTX* library) {
    std::optional<PemBlock> keyBlock = firstPemBlock(keyPem);
    if (keyBlock && keyBlock->header("DEK-Info")) {
        auto plain = decryptLegacyPem(*keyBlock, passphrase);
        if (!plain) return Result<KeyPair>::fail(plain.error());
        // From here the block passes for one that was never encrypted, and pair needs no separate
        // path.
        keyBlock->bytes = std::move(*plain);
        keyBlock->headers.clear();
    }
    Result<KeyPair> kp = pair(certPem, keyBlock, library);
    // The key now lives in the library's own object, which wipes it when
    // freed; the decoded bytes of our copy go at once.
    if (keyBlock) wipe(keyBlock->bytes);
    return kp;
}

}  // namespace wc
