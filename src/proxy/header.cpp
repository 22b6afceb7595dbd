#include "proxy/header.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace wc {
namespace {

using Family = ProxyAddress::Family;

constexpr std::array<uint8_t, 12> kV2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                               0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2Fixed = 16;  // signature, version and command, family, length

constexpr uint8_t kVersion2 = 0x20;  // the high half of the 13th byte
enum Command : uint8_t { kCmdLocal = 0x0, kCmdProxy = 0x1 };
// The 14th byte: address family and transport.
enum FamilyByte : uint8_t {
    kFamUnspec = 0x00,
    kFamTcp4 = 0x11,
    kFamUdp4 = 0x12,
    kFamTcp6 = 0x21,
    kFamUdp6 = 0x22,
    kFamUnixStream = 0x31,
    kFamUnixDgram = 0x32,
};
enum TlvType : uint8_t {
    kTypeAlpn = 0x01,
    kTypeAuthority = 0x02,
    kTypeCrc32c = 0x03,
    kTypeSsl = 0x20
};
enum SslSubtype : uint8_t { kSslVersion = 0x21, kSslCn = 0x22, kSslCipher = 0x23 };

constexpr size_t kSslFixed = 5;  // client bits and the 32-bit verify result

size_t ipLength(Family f) {
    return f == Family::V4 ? 4 : 16;
}

// What an IPv4-mapped IPv6 address begins with, ::ffff:a.b.c.d.
constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const ProxyAddress& a) {
    return a.family == Family::V6 &&
           std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.ip.begin());
}

ProxyAddress unmapped(const ProxyAddress& a) {
    if (!isMapped(a)) return a;
    ProxyAddress v4;
    v4.family = Family::V4;
    std::copy_n(a.ip.begin() + kMappedPrefix.size(), 4, v4.ip.begin());
    v4.port = a.port;
    return v4;
}

ProxyAddress mapped(const ProxyAddress& a) {
    if (a.family != Family::V4) return a;
    ProxyAddress v6;
    v6.family = Family::V6;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), v6.ip.begin());
    std::copy_n(a.ip.begin(), 4, v6.ip.begin() + kMappedPrefix.size());
    v6.port = a.port;
    return v6;
}

// The two ends as a header writes them: both IPv4 (mapped ones unmapped),
// both IPv6 (an IPv4 end mapped, as haproxy writes such a pair), or neither
// (family None) when one is not an IP address.
struct Ends {
    Family family = Family::None;
    ProxyAddress src, dst;
};

Ends headerEnds(const ProxyAddress& src, const ProxyAddress& dst) {
    const ProxyAddress s = unmapped(src), d = unmapped(dst);
    if (s.family == Family::V4 && d.family == Family::V4) return {Family::V4, s, d};
    if (src.family != Family::None && dst.family != Family::None)
        return {Family::V6, mapped(src), mapped(dst)};
    return {};
}

std::string ipText(const ProxyAddress& a) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(a.family == Family::V4 ? AF_INET : AF_INET6, a.ip.data(), text, sizeof text);
    return text;
}

}  // namespace

std::string proxyAddressText(const ProxyAddress& addr) {
    return ipText(unmapped(addr));
}

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string textOf(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void put16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

uint32_t get32(std::span<const uint8_t> b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

size_t get16(std::span<const uint8_t> b) {
    return size_t{b[0]} << 8 | b[1];
}

// A value longer than 65535 bytes gets a wrapped length here; the encoder
// throws such a header away, since it is longer than kProxyMaxHeader anyway.
void putTlv(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> value) {
    out.push_back(type);
    put16(out, value.size() & 0xffff);
    out.insert(out.end(), value.begin(), value.end());
}

void putTlv(std::vector<uint8_t>& out, uint8_t type, const std::optional<std::string>& value) {
    if (value) putTlv(out, type, bytesOf(*value));
}

// CRC-32C (Castagnoli, reflected), as the checksum TLV uses it.
constexpr std::array<uint32_t, 256> kCrc32cTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0);
        table[i] = c;
    }
    return table;
}();

uint32_t crc32cUpdate(uint32_t crc, std::span<const uint8_t> data) {
    for (uint8_t b : data)
        crc = (crc >> 8) ^ kCrc32cTable[(crc ^ b) & 0xff];
    return crc;
}

// The checksum of `header` with its 4 checksum bytes at `at` taken as zeros.
uint32_t headerCrc32c(std::span<const uint8_t> header, size_t at) {
    static constexpr std::array<uint8_t, 4> kZeros{};
    uint32_t crc = crc32cUpdate(0xffffffffu, header.first(at));
    crc = crc32cUpdate(crc, kZeros);
    crc = crc32cUpdate(crc, header.subspan(at + kZeros.size()));
    return ~crc;
}

ProxyParse needMore() {
    return {};
}

ProxyParse invalid(std::string_view why) {
    ProxyParse p;
    p.status = ProxyStatus::Invalid;
    p.reason = why;
    return p;
}

ProxyParse done(size_t length, ProxyHeader header) {
    ProxyParse p;
    p.status = ProxyStatus::Done;
    p.length = length;
    p.header = std::move(header);
    return p;
}

// ---- version 1 ----

constexpr std::string_view kV1Tcp4 = "PROXY TCP4 ";
constexpr std::string_view kV1Tcp6 = "PROXY TCP6 ";
constexpr std::string_view kV1Unknown = "PROXY UNKNOWN";

// True when `line` (the bytes before any CR) may still begin a valid line:
// it follows one of the three beginnings as far as it goes, and after them
// holds only what addresses, ports and single spaces are written with, or,
// after UNKNOWN, a space and then anything. Whatever fails here fails in
// full too, so rejecting early never changes an outcome.
bool viableV1(std::string_view line) {
    for (std::string_view head : {kV1Tcp4, kV1Tcp6, kV1Unknown}) {
        const size_t n = std::min(line.size(), head.size());
        if (line.substr(0, n) != head.substr(0, n)) continue;
        const std::string_view rest = line.substr(n);
        if (head == kV1Unknown) return rest.empty() || rest.front() == ' ';
        // Dotted quads appear in TCP6 lines too: senders print IPv4-mapped
        // addresses as "::ffff:a.b.c.d".
        const std::string_view allowed =
            head == kV1Tcp4 ? "0123456789. " : "0123456789abcdefABCDEF:. ";
        return rest.find_first_not_of(allowed) == std::string_view::npos;
    }
    return false;
}

// An address as inet_pton reads it; for IPv4 that is exactly four decimal
// numbers from 0 to 255 without leading zeros.
bool parseIp(std::string_view text, Family family, ProxyAddress& out) {
    char copy[INET6_ADDRSTRLEN];
    if (text.size() >= sizeof copy) return false;
    text.copy(copy, text.size());
    copy[text.size()] = '\0';
    out.family = family;
    return inet_pton(family == Family::V4 ? AF_INET : AF_INET6, copy, out.ip.data()) == 1;
}

// Decimal from 0 to 65535, no sign and no leading zero.
bool parsePort(std::string_view text, ProxyAddress& out) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.port);
    return ec == std::errc() && end == text.data() + text.size();
}

// A complete line, CRLF taken off, that viableV1 accepts.
ProxyParse parseV1Line(std::string_view line, size_t length) {
    ProxyHeader h;
    h.version = 1;
    // Anything after "UNKNOWN" is to be ignored.
    if (line.starts_with(kV1Unknown)) return done(length, h);
    // viableV1 also lets through a line that stops inside its beginning.
    if (!line.starts_with(kV1Tcp4) && !line.starts_with(kV1Tcp6))
        return invalid("malformed PROXY v1 line");

    const Family family = line.starts_with(kV1Tcp4) ? Family::V4 : Family::V6;
    std::string_view rest = line.substr(kV1Tcp4.size());
    std::array<std::string_view, 4> fields;  // source, destination, their ports
    for (size_t i = 0; i < fields.size(); ++i) {
        const size_t space = rest.find(' ');
        const bool last = i + 1 == fields.size();
        if (last != (space == std::string_view::npos)) return invalid("malformed PROXY v1 line");
        fields[i] = rest.substr(0, space);
        if (fields[i].empty()) return invalid("malformed PROXY v1 line");
        rest.remove_prefix(last ? rest.size() : space + 1);
    }
    if (!parseIp(fields[0], family, h.source) || !parseIp(fields[1], family, h.destination))
        return invalid("bad address in PROXY v1 line");
    if (!parsePort(fields[2], h.source) || !parsePort(fields[3], h.destination))
        return invalid("bad port in PROXY v1 line");
    h.proxied = true;
    return done(length, h);
}

ProxyParse parseV1(std::span<const uint8_t> in) {
    const size_t seen = std::min(in.size(), kProxyV1MaxLength);
    const std::string_view text(reinterpret_cast<const char*>(in.data()), seen);
    // The line ends at the first CRLF; a CR or an LF on its own never belongs
    // to a valid line, so it ends the header as invalid wherever it stands.
    const size_t cr = text.find('\r');
    const std::string_view line = text.substr(0, cr);
    if (line.find('\n') != std::string_view::npos) return invalid("lone LF in PROXY v1 line");
    const bool complete = cr != std::string_view::npos && cr + 1 < text.size();
    if (complete && text[cr + 1] != '\n') return invalid("lone CR in PROXY v1 line");
    if (!viableV1(line)) return invalid("malformed PROXY v1 line");
    if (complete) return parseV1Line(line, cr + 2);
    if (in.size() >= kProxyV1MaxLength) return invalid("PROXY v1 line longer than 107 bytes");
    return needMore();
}

// ---- version 2 ----

// The address block's length for a family byte, none for a byte that names
// no family. Only the combinations the protocol lists are taken: with an
// unspecified transport beside a known family it would be unclear whether
// ports follow and where the TLVs begin.
std::optional<size_t> addressBlock(uint8_t family) {
    switch (family) {
        case kFamUnspec:
            return 0;
        case kFamTcp4:
        case 0x12:
            return 12;  // UDP over IPv4
        case kFamTcp6:
        case 0x22:
            return 36;  // UDP over IPv6
        case 0x31:
        case 0x32:
            return 216;  // UNIX stream and datagram
        default:
            return std::nullopt;
    }
}

// Calls `each(type, value)` for every TLV in `area`, which TLVs must fill
// exactly; the first reason it gives, or the framing's, ends the walk.
template <class Each>
std::string_view forEachTlv(std::span<const uint8_t> area, Each each) {
    while (!area.empty()) {
        if (area.size() < 3) return "PROXY v2 TLV runs past its end";
        const size_t len = get16(area.subspan(1));
        if (area.size() - 3 < len) return "PROXY v2 TLV runs past its end";
        const std::span<const uint8_t> value = area.subspan(3, len);
        if (const std::string_view why = each(area[0], value); !why.empty()) return why;
        area = area.subspan(3 + value.size());
    }
    return {};
}

// A TLV seen twice would leave it open which one holds, so that is refused.
std::string_view keep(std::optional<std::string>& slot, std::span<const uint8_t> value) {
    if (slot) return "repeated PROXY v2 TLV";
    slot = textOf(value);
    return {};
}

std::string_view parseSsl(std::span<const uint8_t> value, ProxySsl& ssl) {
    if (value.size() < kSslFixed) return "PROXY v2 SSL TLV too short";
    ssl.client = value[0];
    ssl.verify = get32(value.subspan(1));
    return forEachTlv(value.subspan(kSslFixed),
                      [&](uint8_t type, std::span<const uint8_t> sub) -> std::string_view {
                          switch (type) {
                              case kSslVersion:
                                  return keep(ssl.version, sub);
                              case kSslCn:
                                  return keep(ssl.cn, sub);
                              case kSslCipher:
                                  return keep(ssl.cipher, sub);
                              default:
                                  return {};
                          }
                      });
}

// The TLVs from `from` to the end of `header`; a checksum among them is
// checked against the whole header.
std::string_view parseTlvs(std::span<const uint8_t> header, size_t from, ProxyTlvs& tlvs) {
    bool crcSeen = false;
    return forEachTlv(header.subspan(from),
                      [&](uint8_t type, std::span<const uint8_t> value) -> std::string_view {
                          switch (type) {
                              case kTypeAlpn:
                                  return keep(tlvs.alpn, value);
                              case kTypeAuthority:
                                  return keep(tlvs.authority, value);
                              case kTypeSsl:
                                  if (tlvs.ssl) return "repeated PROXY v2 TLV";
                                  return parseSsl(value, tlvs.ssl.emplace());
                              case kTypeCrc32c: {
                                  if (crcSeen) return "repeated PROXY v2 TLV";
                                  crcSeen = true;
                                  if (value.size() != 4) return "PROXY v2 checksum TLV not 4 bytes";
                                  const auto at = static_cast<size_t>(value.data() - header.data());
                                  if (headerCrc32c(header, at) != get32(value))
                                      return "PROXY v2 checksum wrong";
                                  return {};
                              }
                              default:
                                  return {};
                          }
                      });
}

ProxyAddress readAddress(Family family, std::span<const uint8_t> ip,
                         std::span<const uint8_t> port) {
    ProxyAddress a;
    a.family = family;
    std::copy(ip.begin(), ip.end(), a.ip.begin());
    a.port = static_cast<uint16_t>(get16(port));
    return a;
}

ProxyParse parseV2(std::span<const uint8_t> in) {
    const size_t n = std::min(in.size(), kV2Signature.size());
    if (!std::equal(in.begin(), in.begin() + n, kV2Signature.begin()))
        return invalid("not a PROXY protocol header");
    if (in.size() <= kV2Signature.size()) return needMore();
    if ((in[12] & 0xf0) != kVersion2) return invalid("unknown PROXY v2 version");
    const uint8_t command = in[12] & 0x0f;
    if (command != kCmdLocal && command != kCmdProxy) return invalid("unknown PROXY v2 command");
    if (in.size() < 14) return needMore();
    // The LOCAL command's family is ignored, whatever it says.
    const uint8_t familyByte = in[13];
    const std::optional<size_t> block = addressBlock(familyByte);
    if (command == kCmdProxy && !block) return invalid("unknown PROXY v2 address family");
    if (in.size() < kV2Fixed) return needMore();
    const size_t body = get16(in.subspan(14));
    if (body > kProxyV2MaxBody) return invalid("PROXY v2 header longer than 4096 bytes");
    if (command == kCmdProxy && body < *block) return invalid("PROXY v2 addresses cut short");
    if (in.size() < kV2Fixed + body) return needMore();

    const std::span<const uint8_t> header = in.first(kV2Fixed + body);
    ProxyHeader h;
    h.version = 2;
    if (command == kCmdLocal) return done(header.size(), h);
    if (familyByte == kFamTcp4 || familyByte == kFamTcp6) {
        const Family family = familyByte == kFamTcp4 ? Family::V4 : Family::V6;
        const size_t len = ipLength(family);
        const std::span<const uint8_t> addr = header.subspan(kV2Fixed);
        h.source = readAddress(family, addr.first(len), addr.subspan(2 * len, 2));
        h.destination = readAddress(family, addr.subspan(len, len), addr.subspan(2 * len + 2, 2));
        h.proxied = true;
    }
    if (const std::string_view why = parseTlvs(header, kV2Fixed + *block, h.tlvs); !why.empty())
        return invalid(why);
    return done(header.size(), std::move(h));
}

}  // namespace

ProxyAddress proxyAddress(const sockaddr_storage& sa) {
    ProxyAddress a;
    if (sa.ss_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &sa, sizeof in);
        a.family = Family::V4;
        std::memcpy(a.ip.data(), &in.sin_addr, 4);
        a.port = ntohs(in.sin_port);
    } else if (sa.ss_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, &sa, sizeof in6);
        a.family = Family::V6;
        std::memcpy(a.ip.data(), &in6.sin6_addr, 16);
        a.port = ntohs(in6.sin6_port);
    }
    return a;
}

sockaddr_storage toSockaddr(const ProxyAddress& addr) {
    sockaddr_storage sa{};
    if (addr.family == Family::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, addr.ip.data(), 4);
        in.sin_port = htons(addr.port);
        std::memcpy(&sa, &in, sizeof in);
    } else if (addr.family == Family::V6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, addr.ip.data(), 16);
        in6.sin6_port = htons(addr.port);
        std::memcpy(&sa, &in6, sizeof in6);
    } else {
        sa.ss_family = AF_UNSPEC;
    }
    return sa;
}

std::string encodeProxyV1(const ProxyAddress& src, const ProxyAddress& dst) {
    const Ends e = headerEnds(src, dst);
    if (e.family == Family::None) return std::string(kV1Unknown) + "\r\n";
    return std::string(e.family == Family::V4 ? kV1Tcp4 : kV1Tcp6) + ipText(e.src) + " " +
           ipText(e.dst) + " " + std::to_string(e.src.port) + " " + std::to_string(e.dst.port) +
           "\r\n";
}

Result<std::vector<uint8_t>> encodeProxyV2(const ProxyAddress& src, const ProxyAddress& dst,
                                           const ProxyTlvs& tlvs) {
    const Ends e = headerEnds(src, dst);
    std::vector<uint8_t> out(kV2Signature.begin(), kV2Signature.end());
    out.push_back(kVersion2 | kCmdProxy);
    out.push_back(e.family == Family::V4   ? kFamTcp4
                  : e.family == Family::V6 ? kFamTcp6
                                           : kFamUnspec);
    out.resize(kV2Fixed);  // the length is filled in at the end
    if (e.family != Family::None) {
        const size_t len = ipLength(e.family);
        out.insert(out.end(), e.src.ip.begin(), e.src.ip.begin() + len);
        out.insert(out.end(), e.dst.ip.begin(), e.dst.ip.begin() + len);
        put16(out, e.src.port);
        put16(out, e.dst.port);
    }
    putTlv(out, kTypeAlpn, tlvs.alpn);
    putTlv(out, kTypeAuthority, tlvs.authority);
    if (tlvs.ssl) {
        const ProxySsl& ssl = *tlvs.ssl;
        std::vector<uint8_t> value{ssl.client};
        put16(value, ssl.verify >> 16);
        put16(value, ssl.verify & 0xffff);
        putTlv(value, kSslVersion, ssl.version);
        putTlv(value, kSslCn, ssl.cn);
        putTlv(value, kSslCipher, ssl.cipher);
        putTlv(out, kTypeSsl, value);
    }
    const size_t body = out.size() - kV2Fixed;
    if (body > kProxyV2MaxBody) {
        return Result<std::vector<uint8_t>>::fail(
            makeError("PROXY header too long: " + std::to_string(body) +
                      " bytes after the fixed part, at most " + std::to_string(kProxyV2MaxBody)));
    }
    out[14] = static_cast<uint8_t>(body >> 8);
    out[15] = static_cast<uint8_t>(body);
    return out;
}

ProxyParse parseProxyHeader(std::span<const uint8_t> received) {
    if (received.empty()) return needMore();
    if (received[0] == kV2Signature[0]) return parseV2(received);
    if (received[0] == kV1Tcp4[0]) return parseV1(received);
    return invalid("not a PROXY protocol header");
}

}  // namespace wc
