// Custom TLS settings: the `custom` text of a tunnel side, entries
// "key: value" separated by ";", which sets protocol versions, cipher suites,
// curves, application protocols and two switches; and the application of
// those settings to an OpenSSL context.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wc {

// The settings a custom text may set. A zero version and an empty list
// leave the library's default.
struct TlsSettings {
    uint16_t minVersion = 0;                   // "minversion", protocol version number
    uint16_t maxVersion = 0;                   // "maxversion"
    std::vector<std::string> nextProtos;       // "nextprotos": ALPN names, by preference
    std::vector<uint16_t> cipherSuites;        // "ciphersuites": TLS 1.2 and older, by preference
    std::vector<uint16_t> curvePreferences;    // "curvepreferences": named-group numbers
    bool sessionTicketsDisabled = false;       // "sessionticketsdisabled"
    bool dynamicRecordSizingDisabled = false;  // "dynamicrecordsizingdisabled"
    bool operator==(const TlsSettings&) const = default;
};

struct CipherSuiteName {
    std::string_view name;  // lower case
    uint16_t number;        // TLS cipher-suite registry
};

// The 22 suite names a custom text may use. Constant: safe in any thread.
std::span<const CipherSuiteName> cipherSuiteNames();

// Applies the text to `settings` entry by entry and stops at the first
// invalid one, whose error it returns; the entries before it stay applied.
// Prints nothing.
Error applyCustom(std::string_view text, TlsSettings& settings);

enum class TlsSide { Server, Client };

// Hands the settings to a context. What the library lacks is left out: a
// suite it does not implement is dropped (with none left, TLS 1.2 and older
// cannot be agreed), an unknown protocol version bounds nothing it could
// agree. A version below TLS 1.2 that the settings ask for lowers the
// context's security level as far as that version needs. On the server the
// application protocol is the first of `nextProtos` that the client offers
// (none when there is no common one); a client offers `nextProtos` without
// the names that cannot be sent (empty, or longer than 255 bytes). Record sizing is the library's
// own: records always go out whole, whatever `dynamicRecordSizingDisabled` says.
// Call it once per context.
Error applyTlsSettings(SSL_CTX* ctx, const TlsSettings& settings, TlsSide side);

}  // namespace wc
