// The PROXY protocol header that load balancers put in front of a relayed
// TCP stream to pass on the client's addresses: writing it in the text form
// (version 1) and the binary form (version 2, with the TLS facts as TLVs),
// and reading either form incrementally from the first bytes a listener
// receives. Nothing here touches a socket: the caller feeds bytes and sends
// what it is given.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wc {

// The longest text header, CRLF included ("PROXY UNKNOWN" with two full IPv6
// addresses and two five-digit ports).
inline constexpr size_t kProxyV1MaxLength = 107;
// The most bytes a binary header may announce after its fixed 16 bytes. The
// format allows 65535, but a listener holds the header before it knows
// anything of the peer, and what real senders put there (addresses, ALPN, the
// server name, the TLS version, cipher and client name, a unique ID of at most
// 128 bytes, a checksum) stays well under 1 KiB; so a longer header is taken
// for garbage, and the encoder refuses to write one.
inline constexpr size_t kProxyV2MaxBody = 4096;
// The most bytes a listener needs to buffer to read any header it accepts.
inline constexpr size_t kProxyMaxHeader = 16 + kProxyV2MaxBody;

// One end of a proxied connection: an IPv4 or IPv6 address and a TCP port.
struct ProxyAddress {
    enum class Family : uint8_t { None, V4, V6 };
    Family family = Family::None;
    std::array<uint8_t, 16> ip{};  // network order; IPv4 uses the first 4 bytes
    uint16_t port = 0;             // host order

    bool operator==(const ProxyAddress&) const = default;
};

// The address of a socket; Family::None for anything but AF_INET and AF_INET6.
ProxyAddress proxyAddress(const sockaddr_storage& sa);
// The socket address of `addr`: AF_INET, AF_INET6, or AF_UNSPEC for None.
sockaddr_storage toSockaddr(const ProxyAddress& addr);
// The IP address as text, an IPv4-mapped IPv6 address written as IPv4 (for
// an IP address only).
std::string proxyAddressText(const ProxyAddress& addr);

// Bits of ProxySsl::client.
inline constexpr uint8_t kPp2ClientSsl = 0x01;       // the client spoke TLS
inline constexpr uint8_t kPp2ClientCertConn = 0x02;  // it sent a certificate on this connection
inline constexpr uint8_t kPp2ClientCertSess = 0x04;  // ... or once in this TLS session

// The PP2_TYPE_SSL TLV: how the client's TLS connection went.
struct ProxySsl {
    uint8_t client = 0;
    // Zero when the client's certificate was verified. Senders also write zero
    // when no certificate came at all, so read it together with `client`.
    uint32_t verify = 0;
    std::optional<std::string> version;  // PP2_SUBTYPE_SSL_VERSION, such as "TLSv1.3"
    std::optional<std::string> cn;       // PP2_SUBTYPE_SSL_CN, the client certificate's CN
    std::optional<std::string> cipher;   // PP2_SUBTYPE_SSL_CIPHER

    bool operator==(const ProxySsl&) const = default;
};

// The TLVs of a binary header that wirecloak writes and keeps. Absent ones
// are not written; when reading, every other type is checked for its framing
// and skipped.
struct ProxyTlvs {
    std::optional<std::string> alpn;       // PP2_TYPE_ALPN, the protocol agreed by ALPN
    std::optional<std::string> authority;  // PP2_TYPE_AUTHORITY, the server name asked for
    std::optional<ProxySsl> ssl;           // PP2_TYPE_SSL

    bool operator==(const ProxyTlvs&) const = default;
};

// "PROXY TCP4 src dst sport dport\r\n" or "PROXY TCP6 ...", or
// "PROXY UNKNOWN\r\n" when an end is not an IP address. The family:
// - TCP4 when both ends are IPv4 or IPv4-mapped IPv6 (::ffff:a.b.c.d), the
//   mapped ones unmapped: a dual-stack listener sees an IPv4 client so;
// - TCP6 otherwise, an IPv4 end written mapped. haproxy writes such a pair
//   the same way, and it keeps both addresses, where UNKNOWN would lose
//   them; the binary form's counterpart of UNKNOWN, the unspecified family
//   under the PROXY command, is even refused by haproxy 2.6's reader.
std::string encodeProxyV1(const ProxyAddress& src, const ProxyAddress& dst);

// The binary header with the PROXY command: TCP over IPv4 or IPv6 chosen as
// for version 1, or the unspecified family and no addresses when an end is
// not an IP address; then the TLVs present in `tlvs` (ALPN, AUTHORITY, SSL
// with its version, CN and cipher sub-TLVs). Fails when the TLVs would make
// the header longer than kProxyMaxHeader, so that it never writes what its
// own reader refuses: a client certificate's CN is the client's to choose.
Result<std::vector<uint8_t>> encodeProxyV2(const ProxyAddress& src, const ProxyAddress& dst,
                                           const ProxyTlvs& tlvs = {});

enum class ProxyStatus { NeedMore, Invalid, Done };

struct ProxyHeader {
    uint8_t version = 0;  // 1 (text) or 2 (binary)
    // False when the header names no TCP addresses (version 1 UNKNOWN, the
    // LOCAL command, or a binary family other than TCP over IPv4/IPv6): the
    // connection's own addresses stand. `source` and `destination` are then
    // unset.
    bool proxied = false;
    ProxyAddress source, destination;
    ProxyTlvs tlvs;  // binary headers with the PROXY command only

    bool operator==(const ProxyHeader&) const = default;
};

struct ProxyParse {
    ProxyStatus status = ProxyStatus::NeedMore;
    size_t length = 0;        // Done: the header's bytes; what follows is payload
    std::string_view reason;  // Invalid: what was wrong, for the log (a static text)
    ProxyHeader header;       // Done
};

// Reads the header at the start of `received`, the bytes a listener has so
// far. The version is told by the first byte ('P' or CR), and the bytes are
// checked as they arrive as far as they can be (the signature, keywords,
// characters, version, command, family and length; the text line's fields
// once its CRLF is in), so a stream that cannot become a valid header is
// Invalid early. NeedMore is never answered past kProxyV1MaxLength bytes of a
// text header or kProxyMaxHeader of a binary one. The outcome for a longer
// `received` is the same or, from NeedMore, moves on.
ProxyParse parseProxyHeader(std::span<const uint8_t> received);

}  // namespace wc
