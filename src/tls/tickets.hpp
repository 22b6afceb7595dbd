// Session-ticket keys of a listener: the keys its tickets are sealed with,
// read from a ticket-key file or made at random, and the ticket callback that
// uses them.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wc {

// One key as a ticket-key file line holds it: a 16-byte name, a 32-byte
// HMAC-SHA256 key, a 32-byte AES-256-CBC key.
inline constexpr std::size_t kTicketKeySize = 80;
using TicketKey = std::array<unsigned char, kTicketKeySize>;

// Ticket keys, by preference: the first seals new tickets, every one opens
// the tickets that carry its name. Wiped when they go.
class TicketKeys {
  public:
    TicketKeys(std::vector<TicketKey> keys, bool own) : keys_(std::move(keys)), own_(own) {}
    TicketKeys(const TicketKeys&) = delete;
    TicketKeys& operator=(const TicketKeys&) = delete;
    ~TicketKeys();

    // One key made at random, the process's own.
    static Result<std::shared_ptr<const TicketKeys>> random();

    const std::vector<TicketKey>& keys() const { return keys_; }
    // Made by the process rather than read from a file.
    bool own() const { return own_; }

  private:
    std::vector<TicketKey> keys_;
    bool own_;
};

// The keys of a ticket-key file's text: one a line, base64 of 80 bytes; blank
// lines and lines whose first character is '#' left out. A line that is not
// such a key, or a text without one, fails with "line N: ..." (1-based).
Result<std::shared_ptr<const TicketKeys>> parseTicketKeys(std::string_view text);

// Seals and opens the context's tickets with `keys` from now on; the context
// holds them as long as it lives. A ticket no key opens is refused, and the
// client makes a full handshake; one opened by a key other than the first is
// sealed again with the first. `library` is the library context the context
// was made from (null: the process's default one).
Error useTicketKeys(SSL_CTX* ctx, std::shared_ptr<const TicketKeys> keys,
                    OSSL_LIB_CTX* library = nullptr);

// The keys the context seals its tickets with, or null.
std::shared_ptr<const TicketKeys> ticketKeysOf(const SSL_CTX* ctx);

}  // namespace wc
