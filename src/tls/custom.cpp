/*
 * Parses a text of custom TLS entries into a TlsSettings value and, in a separate pass, turns such
 * a value into calls on an OpenSSL context. applyCustom cuts the text into entries, and applyEntry
 * resolves names against constant tables, so versions, suites and curves are stored as numbers.
 * applyTlsSettings then sets versions, suites, curves and application protocols, stopping at the
 * first failure. Versions must precede suites: when no listed suite is implemented, the suites
 * step raises the lowest version to TLS 1.3, which a version set later would undo.
 */
#include "tls/custom.hpp"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "tls/ossl.hpp"

namespace wc {
namespace {

// Names are matched exactly, so they stay in lower case like the text looked up. The size must
// equal the number of rows: spare elements would have empty names, and a blank list item would
// match one instead of being refused.
constexpr std::array<CipherSuiteName, 22> kCipherSuites{{
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000A},
    {"rsa-aes_128_cbc_sha", 0x002F},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003C},
    {"rsa-aes_128_gcm_sha256", 0x009C},
    {"rsa-aes_256_gcm_sha384", 0x009D},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
    {"ecdhe_rsa-rc4_128_sha", 0xC011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
}};

struct Version {
    std::string_view name;
    uint16_t number;
};

constexpr std::array<Version, 5> kVersions{{
    {"ssl3.0", 0x0300},
    {"tls1.0", 0x0301},
    {"tls1.1", 0x0302},
    {"tls1.2", 0x0303},
    {"tls1.3", 0x0304},
}};

struct Curve {
    std::string_view name;
    uint16_t group;  // TLS supported-groups registry
    int nid;
};

// The settings store `group`, while the library call takes `nid`; applyCurves goes from one to the
// other through this table, so both numbers of a row must mean the same curve.
constexpr std::array<Curve, 4> kCurves{{
    {"p256", 23, NID_X9_62_prime256v1},
    {"p384", 24, NID_secp384r1},
    {"p521", 25, NID_secp521r1},
    {"x25519", 29, NID_X25519},
}};

// The entry of a table of names with exactly this name, or null.
template <class Entry, size_t N>
const Entry* byName(const std::array<Entry, N>& table, std::string_view name) {
    for (const Entry& entry : table) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// `what` is the spelling shown to the user, not the lower-case key: minversion with the value tls9
// is reported as "minVersion: tls9".
Error invalid(std::string_view what, std::string_view value) {
    return makeError("Invalid custom setting: \"" + std::string(what) + ": " + std::string(value) +
                     "\"");
}

// Case counts here: the value arrives as written, so True is refused, and a refused value leaves
// the field as it was.
Error setSwitch(bool& field, std::string_view what, const std::string& value) {
    if (value != "true" && value != "false") return invalid(what, value);
    field = value == "true";
    return {};
}

// The items of a comma-separated list, each without its surrounding blanks.
std::vector<std::string> listItems(std::string_view value) {
    // A blank item stays in the list as an empty string: the suite and curve lookups refuse it,
    // while alpnWire leaves it out.
    std::vector<std::string> items = split(value, ",");
    for (std::string& item : items)
        item = std::string(trimSpace(item));
    return items;
}

// Expects `key` in lower case. Suites and curves are gathered in a local vector and moved in only
// once every item has resolved, so a bad item leaves the earlier list whole. A repeated key
// replaces what the earlier entry set.
Error applyEntry(const std::string& key, const std::string& value, TlsSettings& s) {
    const std::string lower = toLowerAscii(value);
    if (key == "minversion" || key == "maxversion") {
        const bool isMin = key == "minversion";
        const Version* version = byName(kVersions, lower);
        if (!version) return invalid(isMin ? "minVersion" : "maxVersion", value);
        (isMin ? s.minVersion : s.maxVersion) = version->number;
    } else if (key == "nextprotos") {
        // Taken from `value`, not `lower`: protocol names are compared byte for byte, so their
        // case must survive.
        s.nextProtos = listItems(value);
    } else if (key == "ciphersuites") {
        std::vector<uint16_t> suites;
        for (const std::string& item : listItems(lower)) {
            const CipherSuiteName* suite = byName(kCipherSuites, item);
            if (!suite) return invalid("cipherSuites", item);
            suites.push_back(suite->number);
        }
        s.cipherSuites = std::move(suites);
    } else if (key == "curvepreferences") {
        std::vector<uint16_t> groups;
        for (const std::string& item : listItems(value)) {
            const Curve* curve = byName(kCurves, toLowerAscii(item));
            if (!curve) return invalid("CurvePreferences", item);
            groups.push_back(curve->group);
        }
        s.curvePreferences = std::move(groups);
    } else if (key == "sessionticketsdisabled") {
        return setSwitch(s.sessionTicketsDisabled, "SessionTicketsDisabled", value);
    } else if (key == "dynamicrecordsizingdisabled") {
        return setSwitch(s.dynamicRecordSizingDisabled, "DynamicRecordSizingDisabled", value);
    } else {
        return makeError("Unknown custom setting: \"" + key + "\"");
    }
    return {};
}

// The server's choice among the client's application protocols: the first
// of its own list, in its order, that the client offers.
struct ServerAlpn {
    // selectAlpn reads this list during handshakes, so it must live as long as the context does.
    std::vector<std::string> protocols;
};

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void* arg) {
    const auto* alpn = static_cast<const ServerAlpn*>(arg);
    // Our list is the outer loop, so our order wins: with h2, http/1.1 here and a client that
    // offers http/1.1 before h2, the answer is h2.
    for (const std::string& wanted : alpn->protocols) {
        // Each name follows a byte that holds its length. A client list of h2 and http/1.1 is 12
        // bytes long, and i goes 0, 3, 12, where the loop ends.
        for (unsigned int i = 0; i < inLen; i += 1u + in[i]) {
            const unsigned int len = in[i];
            // A length that runs past the end stops the scan before the comparison could read
            // outside the list.
            if (i + 1 + len > inLen) break;
            if (len == wanted.size() && std::equal(wanted.begin(), wanted.end(), in + i + 1)) {
                *out = in + i + 1;
                *outLen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    // No common protocol: the connection goes on without one.
    return SSL_TLSEXT_ERR_NOACK;
}

// The protocol list in its wire form; names that cannot be sent (empty, or
// longer than 255 bytes) are left out.
std::string alpnWire(const std::vector<std::string>& protocols) {
    std::string wire;
    for (const std::string& p : protocols) {
        // The length has to fit the single byte written before the name: 256 would become 0. The
        // name h2 becomes the three bytes 02 68 32.
        if (p.empty() || p.size() > 255) continue;
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
    }
    return wire;
}

// OpenSSL's names of the suites it implements, in the order given.
std::string cipherList(SSL_CTX* ctx, const std::vector<uint16_t>& suites) {
    // SSL_CIPHER_find looks a suite up through an SSL, not a context, so a short-lived one is made
    // just for this.
    SslPtr probe(SSL_new(ctx));
    std::string list;
    for (uint16_t number : suites) {
        // The two bytes go in wire order, high byte first: 0xC02F becomes C0 2F.
        const unsigned char id[2] = {static_cast<unsigned char>(number >> 8),
                                     static_cast<unsigned char>(number & 0xFF)};
        const SSL_CIPHER* cipher = probe ? SSL_CIPHER_find(probe.get(), id) : nullptr;
        if (!cipher) continue;
        if (!list.empty()) list += ':';
        list += SSL_CIPHER_get_name(cipher);
    }
    return list;
}

Error applyVersions(SSL_CTX* ctx, const TlsSettings& s) {
    if (s.minVersion != 0 && SSL_CTX_set_min_proto_version(ctx, s.minVersion) != 1) {
        return makeError(takeOsslError("cannot set the lowest protocol version"));
    }
    if (s.maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, s.maxVersion) != 1) {
        return makeError(takeOsslError("cannot set the highest protocol version"));
    }
    // OpenSSL 3 allows versions below TLS 1.2 only at security level 0.
    const auto below12 = [](uint16_t v) { return v != 0 && v < TLS1_2_VERSION; };
    // Zero means unset and must not count as an old version. A range of tls1.0 to tls1.3 lowers
    // the level too, since 0x0301 is below 0x0303, and the level then holds for the whole context,
    // whichever version is agreed.
    if (below12(s.minVersion) || below12(s.maxVersion)) SSL_CTX_set_security_level(ctx, 0);
    return {};
}

Error applySuites(SSL_CTX* ctx, const TlsSettings& s) {
    if (s.cipherSuites.empty()) return {};
    // This list governs TLS 1.2 and older; the TLS 1.3 suites are configured apart and stay as
    // they are.
    const std::string list = cipherList(ctx, s.cipherSuites);
    if (list.empty()) {
        // Not one suite the library implements: TLS 1.2 and older cannot be
        // agreed, so only TLS 1.3 (with its own suites) remains.
        if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
            return makeError(takeOsslError("cannot restrict the protocol versions"));
        }
    } else if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
        return makeError(takeOsslError("cannot set the cipher suites"));
    }
    return {};
}

Error applyCurves(SSL_CTX* ctx, const TlsSettings& s) {
    if (s.curvePreferences.empty()) return {};
    std::vector<int> nids;  // the library refuses a group named twice
    // The order is kept, since it is the preference, and a repeated group counts at its first
    // place: x25519, p256, x25519 gives the ids of x25519 and p256.
    for (uint16_t group : s.curvePreferences) {
        for (const Curve& c : kCurves) {
            if (c.group == group && std::find(nids.begin(), nids.end(), c.nid) == nids.end()) {
                nids.push_back(c.nid);
            }
        }
    }
    if (SSL_CTX_set1_groups(ctx, nids.data(), nids.size()) != 1) {
        return makeError(takeOsslError("cannot set the curve preferences"));
    }
    return {};
}

Error applyAlpn(SSL_CTX* ctx, const TlsSettings& s, TlsSide side) {
    if (s.nextProtos.empty()) return {};
    if (side == TlsSide::Server) {
        // Ownership goes in with the unique_ptr; the plain pointer that comes back is what the
        // callback receives as `arg`.
        auto* alpn = attachToContext(ctx, std::make_unique<ServerAlpn>(ServerAlpn{s.nextProtos}));
        if (!alpn) return makeError(takeOsslError("cannot keep the application protocols"));
        SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, alpn);
        return {};
    }
    const std::string wire = alpnWire(s.nextProtos);
    // Unlike the other setters here, this one returns 0 for success. When no name can be sent the
    // call is skipped, and this step sets no offer.
    if (!wire.empty() &&
        SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0) {
        return makeError(takeOsslError("cannot set the application protocols"));
    }
    return {};
}

}  // namespace

// A failure leaves the steps before it in force, so a caller that gets an error holds a context
// that is only partly configured.
Error applyTlsSettings(SSL_CTX* ctx, const TlsSettings& settings, TlsSide side) {
    if (Error err = applyVersions(ctx, settings)) return err;
    if (Error err = applySuites(ctx, settings)) return err;
    if (Error err = applyCurves(ctx, settings)) return err;
    if (Error err = applyAlpn(ctx, settings, side)) return err;
    if (settings.sessionTicketsDisabled) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        // The option alone is not enough in TLS 1.3, where a server would still send tickets that
        // refer to sessions it keeps; a count of zero stops those too.
        if (side == TlsSide::Server) SSL_CTX_set_num_tickets(ctx, 0);
    }
    return {};
}

std::span<const CipherSuiteName> cipherSuiteNames() {
    return kCipherSuites;
}

Error applyCustom(std::string_view text, TlsSettings& settings) {
    for (const std::string& entry : split(text, ";")) {
        // For example, " MinVersion : TLS1.2" gives the key minversion and the value TLS1.2, which
        // applyEntry lowers to find 0x0303.
        const std::vector<std::string> parts = split(entry, ":", 2);
        // An entry without a colon is skipped without an error, so a semicolon at the end of the
        // text does no harm.
        if (parts.size() < 2) continue;
        const std::string key = toLowerAscii(trimSpace(parts[0]));
        if (Error err = applyEntry(key, std::string(trimSpace(parts[1])), settings)) return err;
    }
    return {};
}

}  // namespace wc
