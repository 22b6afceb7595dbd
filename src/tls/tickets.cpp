#include "tls/tickets.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/secret.hpp"
#include "common/text.hpp"
#include "tls/ossl.hpp"

namespace wc {
namespace {

constexpr std::size_t kNameSize = 16;
constexpr std::size_t kHmacOffset = kNameSize;
constexpr std::size_t kAesOffset = kNameSize + 32;
constexpr std::size_t kAesIvSize = 16;
static_assert(kAesOffset + 32 == kTicketKeySize);

using Held = std::shared_ptr<const TicketKeys>;

using CipherPtr = std::unique_ptr<EVP_CIPHER, OsslFree<EVP_CIPHER_free>>;

// What a context's ticket callback uses: the keys, and the cipher fetched
// once from the context's library context (an implicit fetch per ticket
// would look it up in the process's shared store).
struct Sealing {
    Held keys;
    CipherPtr cipher;
};

// The context's keys live in its ex_data, in a Sealing of its own, so that
// they last as long as the context, whoever lets go of it last.
void freeHeld(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<Sealing*>(ptr);
}

int heldIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHeld);
    return index;
}

const Sealing* heldBy(const SSL_CTX* ctx) {
    return static_cast<const Sealing*>(SSL_CTX_get_ex_data(ctx, heldIndex()));
}

bool setHmacKey(EVP_MAC_CTX* hctx, const TicketKey& key) {
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY,
                                          const_cast<unsigned char*>(key.data() + kHmacOffset), 32),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_CTX_set_params(hctx, params) == 1;
}

// The library's ticket callback: 1 sealed or opened, 2 opened by a key to be
// replaced, 0 no key for the ticket, -1 failure.
int ticketCallback(SSL* ssl, unsigned char name[16], unsigned char iv[EVP_MAX_IV_LENGTH],
                   EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx, int seal) {
    const Sealing* held = heldBy(SSL_get_SSL_CTX(ssl));
    if (!held || !held->keys || held->keys->keys().empty()) return -1;
    const TicketKeys* keys = held->keys.get();
    const EVP_CIPHER* cipher = held->cipher.get();
    if (seal) {
        const TicketKey& key = keys->keys().front();
        if (RAND_bytes(iv, kAesIvSize) != 1) return -1;
        std::memcpy(name, key.data(), kNameSize);
        if (!setHmacKey(hctx, key)) return -1;
        if (EVP_EncryptInit_ex(cctx, cipher, nullptr, key.data() + kAesOffset, iv) != 1) return -1;
        return 1;
    }
    const std::vector<TicketKey>& all = keys->keys();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const TicketKey& key = all[i];
        if (std::memcmp(name, key.data(), kNameSize) != 0) continue;
        if (!setHmacKey(hctx, key) ||
            EVP_DecryptInit_ex(cctx, cipher, nullptr, key.data() + kAesOffset, iv) != 1)
            return -1;
        return i == 0 ? 1 : 2;
    }
    return 0;
}

// The 80 bytes of one line's base64 text, or false.
bool decodeKey(std::string_view line, TicketKey& key) {
    // Base64 of 80 bytes: 27 groups, the last with one pad.
    constexpr std::size_t kTextSize = 108;
    if (line.size() != kTextSize || line[kTextSize - 1] != '=' || line[kTextSize - 2] == '=')
        return false;
    unsigned char decoded[81];
    const int got = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(line.data()),
                                    static_cast<int>(line.size()));
    const bool ok = got == 81;
    if (ok) std::memcpy(key.data(), decoded, kTicketKeySize);
    wipe(reinterpret_cast<char*>(decoded), sizeof decoded);
    return ok;
}

}  // namespace

TicketKeys::~TicketKeys() {
    for (TicketKey& key : keys_)
        wipe(reinterpret_cast<char*>(key.data()), key.size());
}

Result<Held> TicketKeys::random() {
    std::vector<TicketKey> keys(1);
    if (RAND_bytes(keys.front().data(), kTicketKeySize) != 1)
        return ErrorInfo{takeOsslError("cannot make a session-ticket key")};
    return Held(std::make_shared<const TicketKeys>(std::move(keys), true));
}

Result<Held> parseTicketKeys(std::string_view text) {
    std::vector<TicketKey> keys;
    // Room for a key a line: growing would leave keys behind unwiped.
    keys.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trimSpace(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        if (line.empty() || line.front() == '#') continue;
        keys.emplace_back();
        if (!decodeKey(line, keys.back())) {
            for (TicketKey& key : keys)
                wipe(reinterpret_cast<char*>(key.data()), key.size());
            return Result<Held>::fail(
                makeError("line " + std::to_string(number) + ": not base64 of an 80-byte key"));
        }
    }
    if (keys.empty()) return Result<Held>::fail(makeError("no key in the file"));
    return Held(std::make_shared<const TicketKeys>(std::move(keys), false));
}

Error useTicketKeys(SSL_CTX* ctx, Held keys, OSSL_LIB_CTX* library) {
    CipherPtr cipher(EVP_CIPHER_fetch(library, "AES-256-CBC", nullptr));
    if (!cipher) return makeError(takeOsslError("cannot fetch the session-ticket cipher"));
    auto* held = new Sealing{std::move(keys), std::move(cipher)};
    if (SSL_CTX_set_ex_data(ctx, heldIndex(), held) != 1) {
        delete held;
        return makeError(takeOsslError("cannot keep the session-ticket keys"));
    }
    if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketCallback) != 1)
        return makeError(takeOsslError("cannot set the session-ticket keys"));
    return {};
}

Held ticketKeysOf(const SSL_CTX* ctx) {
    const Sealing* held = heldBy(ctx);
    return held ? held->keys : nullptr;
}

}  // namespace wc
