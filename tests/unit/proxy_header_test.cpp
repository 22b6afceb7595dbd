// The PROXY protocol header: the published examples and headers that haproxy
// wrote, read whole and a byte at a time; writing both forms and reading them
// back; the binary TLVs byte for byte; and the headers to refuse, each at the
// first byte that shows it.
#include "proxy/header.hpp"

#include <arpa/inet.h>
#include <sys/un.h>

#include <gtest/gtest.h>
#include <cstring>
#include <ostream>

namespace wc {

// GoogleTest finds this through argument-dependent lookup on ProxyAddress, so it stands in wc and
// not in the unnamed namespace below. It turns failure messages into readable addresses.
void PrintTo(const ProxyAddress& a, std::ostream* os) {
    // Sized for the longest IPv6 text, which leaves room for IPv4 as well. The dash stays when
    // there is no address.
    char text[INET6_ADDRSTRLEN] = "-";
    // For IPv4 inet_ntop reads just the first four bytes of the array; the family decides how much
    // of it counts.
    if (a.family != ProxyAddress::Family::None)
        inet_ntop(a.family == ProxyAddress::Family::V4 ? AF_INET : AF_INET6, a.ip.data(), text,
                  sizeof text);
    *os << text << " port " << a.port;
}

namespace {

using Bytes = std::vector<uint8_t>;

// An address from its text; IPv4 when it has no colon.
ProxyAddress addr(const char* ip, uint16_t port) {
    // Starts from a default address, so the bytes that an IPv4 address does not fill are the same
    // in every object and comparisons stay meaningful.
    ProxyAddress a;
    const bool v6 = std::strchr(ip, ':') != nullptr;
    a.family = v6 ? ProxyAddress::Family::V6 : ProxyAddress::Family::V4;
    // An ASSERT cannot be used in a function that returns a value. inet_pton returns 1 for valid
    // text and stores the bytes in network order.
    EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, ip, a.ip.data()), 1) << ip;
    // Kept in host byte order, unlike the address bytes.
    a.port = port;
    return a;
}

// Takes the characters without the terminating zero of a literal, so the sizes match the header
// lengths in the tables.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Hex digits, spaces between them ignored.
Bytes hex(std::string_view s) {
    // Spaces are removed before pairs are formed, so they may group the fields of a header freely,
    // as in 2111000c for the bytes 21, 11, 00 and 0c.
    Bytes out;
    std::string digits;
    for (char c : s)
        if (c != ' ') digits += c;
    // Steps by two digits and needs both of them, so a single digit left at the end would be
    // dropped without an error. Fields therefore have to be written with leading zeros.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The twelve bytes that open a binary header. Version with command, family and the two length
// bytes come next and complete a fixed part of 16 bytes. This string and the two below must stay
// above the tables that use them, because objects at namespace scope are initialised in the order
// in which they are defined.
const std::string kSig = "0d0a0d0a000d0a515549540a";
// Source and destination address of an IPv4 block. The two ports still have to follow, which makes
// 12 bytes altogether.
const std::string kLoopback4 = "7f000001 7f000001";
// haproxy's binary header for a client whose source it had set to 192.0.2.1
// on a listener at [::1]:26331.
const std::string kHaproxyMixed =
    "21210024 00000000000000000000ffffc0000201 00000000000000000000000000000001 bed066db";

// Shows the parser just the first n bytes, as if the rest had not arrived yet. The span does no
// checking of its own, so n must not exceed the size of b.
ProxyParse parse(const Bytes& b, size_t n) {
    return parseProxyHeader(std::span<const uint8_t>(b.data(), n));
}

// Sets the one field and leaves the others empty, so a comparison also proves that nothing else
// was read.
ProxyTlvs alpnOnly(const char* protocol) {
    ProxyTlvs t;
    t.alpn = protocol;
    return t;
}

// What haproxy's TLS 1.3 header below carries, as kept ...
const ProxyTlvs kHaproxyTls13{
    .alpn = "h2",
    .authority = "full.test",
    .ssl = ProxySsl{.client = kPp2ClientSsl | kPp2ClientCertConn | kPp2ClientCertSess,
                    .verify = 0,
                    .version = "TLSv1.3",
                    .cn = "client.test",
                    .cipher = "TLS_AES_256_GCM_SHA384"},
};

// ... and its TLS 1.2 one, where the client sent no certificate.
const ProxyTlvs kHaproxyTls12{
    .alpn = {},
    .authority = "full.test",
    .ssl = ProxySsl{.client = kPp2ClientSsl,
                    .verify = 0,
                    .version = "TLSv1.2",
                    .cn = {},
                    .cipher = "ECDHE-ECDSA-AES256-GCM-SHA384"},
};

// Given by position: no ALPN, no authority, then the SSL part with its client flags, a verify
// result of 1 and three empty strings. It is what remains of the header whose SSL part holds a
// subtype that is not kept.
const ProxyTlvs kSslUnverified{{}, {}, ProxySsl{kPp2ClientSsl, 1, {}, {}, {}}};
// Its family is None, the expected result wherever a header does not supply usable addresses.
const ProxyAddress kNoAddress{};
const ProxyTlvs kNoTlvs{};

// One header that must be accepted, with all that the parser should report about it.
struct Known {
    std::string name;
    Bytes input;    // the header, maybe followed by payload
    // Counts the header alone. The caller has to know where the payload starts, so the reported
    // length must not change when payload bytes follow.
    size_t length;  // the header's bytes
    uint8_t version;
    // False for a valid header whose addresses are not used: UNKNOWN, LOCAL, an unspecified
    // family, UDP and UNIX sockets. Both addresses are then kNoAddress, though TLVs may still be
    // kept.
    bool proxied;
    ProxyAddress src, dst;
    ProxyTlvs tlvs;
    // Prints the name in place of the members, so a failure shows which header was read and not a
    // dump of bytes.
    friend void PrintTo(const Known& k, std::ostream* os) { *os << k.name; }
};

// haproxy 2.6.12 (Debian 12) wrote the "haproxy" cases, captured once on
// loopback: "send-proxy", "send-proxy-v2", "send-proxy-v2-ssl-cn" with
// "proxy-v2-options ssl,cert-cn,ssl-cipher,authority,crc32c,unique-id" behind
// a TLS frontend with "verify optional" and "alpn h2,http/1.1", and the
// health check of "check-send-proxy". "HELLO" is what the client sent next.
const Known kKnown[] = {
    {"published v1 example",
     text("PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\nGET / HTTP/1.1\r\n"
          "Host: 192.168.0.11\r\n\r\n"),
     47, 1, true, addr("192.168.0.1", 56324), addr("192.168.0.11", 443), kNoTlvs},
    {"v1 unknown, short form", text("PROXY UNKNOWN\r\n"), 15, 1, false, kNoAddress, kNoAddress,
     kNoTlvs},
    {"v1 unknown, longest line",
     text("PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
          "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n"),
     107, 1, false, kNoAddress, kNoAddress, kNoTlvs},
    {"v1 longest TCP6 line, upper case",
     text("PROXY TCP6 FFFF:ffff:ffff:ffff:ffff:ffff:ffff:fffe "
          "0000:0000:0000:0000:0000:0000:0000:0001 65535 65535\r\n"),
     104, 1, true, addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535), addr("::1", 65535),
     kNoTlvs},
    {"v1 TCP6 with mapped addresses", text("PROXY TCP6 ::ffff:1.2.3.4 ::ffff:5.6.7.8 1 2\r\nx"), 46,
     1, true, addr("::ffff:1.2.3.4", 1), addr("::ffff:5.6.7.8", 2), kNoTlvs},
    {"v1 TCP4 range ends", text("PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n"), 44, 1, true,
     addr("0.0.0.0", 0), addr("255.255.255.255", 65535), kNoTlvs},
    {"haproxy send-proxy TCP4", text("PROXY TCP4 127.0.0.1 127.0.0.1 48084 18080\r\nHELLO"), 44, 1,
     true, addr("127.0.0.1", 48084), addr("127.0.0.1", 18080), kNoTlvs},
    {"haproxy send-proxy TCP6", text("PROXY TCP6 ::1 ::1 59308 18081\r\nHELLO"), 32, 1, true,
     addr("::1", 59308), addr("::1", 18081), kNoTlvs},
    {"haproxy send-proxy, IPv4 source to IPv6 destination",
     text("PROXY TCP6 ::ffff:192.0.2.1 ::1 51940 26330\r\nHELLO"), 45, 1, true,
     addr("::ffff:192.0.2.1", 51940), addr("::1", 26330), kNoTlvs},
    {"haproxy send-proxy-v2 TCP4", hex(kSig + "2111000c" + kLoopback4 + "cc4e46a2 48454c4c4f"), 28,
     2, true, addr("127.0.0.1", 52302), addr("127.0.0.1", 18082), kNoTlvs},
    {"haproxy send-proxy-v2 TCP6",
     hex(kSig + "21210024 00000000000000000000000000000001 00000000000000000000000000000001" +
         "bbf066ca 48454c4c4f"),
     52, 2, true, addr("::1", 48112), addr("::1", 26314), kNoTlvs},
    {"haproxy send-proxy-v2, IPv4 to IPv6", hex(kSig + kHaproxyMixed + "48454c4c4f"), 52, 2, true,
     addr("::ffff:192.0.2.1", 48848), addr("::1", 26331), kNoTlvs},
    {"haproxy send-proxy-v2 after TLS, ALPN",
     hex(kSig + "21110011" + kLoopback4 + "9710480b 0100026832 48454c4c4f"), 33, 2, true,
     addr("127.0.0.1", 38672), addr("127.0.0.1", 18443), alpnOnly("h2")},
    {"haproxy send-proxy-v2-ssl-cn, TLS 1.3, client certificate, checksum",
     hex(kSig + "21110066" + kLoopback4 +
         "bce666c6 030004c1e17df0 0100026832 02000966756c6c2e74657374 050006616263313233"
         "200036 07 00000000 210007544c5376312e33 22000b636c69656e742e74657374"
         "230016544c535f4145535f3235365f47434d5f534841333834 48454c4c4f"),
     118, 2, true, addr("127.0.0.1", 48358), addr("127.0.0.1", 26310), kHaproxyTls13},
    {"haproxy send-proxy-v2-ssl-cn, TLS 1.2, no certificate, checksum",
     hex(kSig + "2111005a" + kLoopback4 +
         "bcec66c6 030004db26d876 02000966756c6c2e74657374 050006616263313233"
         "20002f 01 00000000 210007544c5376312e32"
         "23001d45434448452d45434453412d4145533235362d47434d2d534841333834 48454c4c4f"),
     106, 2, true, addr("127.0.0.1", 48364), addr("127.0.0.1", 26310), kHaproxyTls12},
    {"haproxy health check, LOCAL", hex(kSig + "20000000"), 16, 2, false, kNoAddress, kNoAddress,
     kNoTlvs},
    {"v2 LOCAL ignores its family and block", hex(kSig + "20ff0004 deadbeef 01"), 20, 2, false,
     kNoAddress, kNoAddress, kNoTlvs},
    {"v2 unspecified family keeps TLVs", hex(kSig + "21000005 0100026832"), 21, 2, false,
     kNoAddress, kNoAddress, alpnOnly("h2")},
    {"v2 UDP over IPv4 falls back to the connection",
     hex(kSig + "2112000c" + kLoopback4 + "00010002"), 28, 2, false, kNoAddress, kNoAddress,
     kNoTlvs},
    {"v2 UNIX stream falls back to the connection",
     [] {
         // The length field 00d8 announces 216 bytes, which resize() adds as zeros. With the 16
         // bytes of the fixed part that makes the 232 expected.
         Bytes b = hex(kSig + "213100d8");
         b.resize(b.size() + 216);
         return b;
     }(),
     232, 2, false, kNoAddress, kNoAddress, kNoTlvs},
    {"v2 skips other TLVs and SSL subtypes",
     hex(kSig + "21110021" + kLoopback4 +
         "00010002 040001ff e00000 20000b 01 00000001 240003525341"),
     49, 2, true, addr("127.0.0.1", 1), addr("127.0.0.1", 2), kSslUnverified},
    {"v2 longest header taken",
     [] {
         // The length field 1000 stands for 4096 bytes: 12 of addresses, 3 for the head of a TLV
         // and 0ff1, or 4081, for its value. resize() fills that value with zeros, so the header
         // is exactly as long as the limit allows.
         Bytes b = hex(kSig + "21111000" + kLoopback4 + "00010002 040ff1");
         b.resize(16 + kProxyV2MaxBody);
         return b;
     }(),
     16 + kProxyV2MaxBody, 2, true, addr("127.0.0.1", 1), addr("127.0.0.1", 2), kNoTlvs},
};

class ProxyKnown : public testing::TestWithParam<Known> {};

// Every prefix shorter than the header asks for more; from the header's last
// byte on, the outcome is the whole header's.
TEST_P(ProxyKnown, ReadsWholeAndByteByByte) {
    const Known& k = GetParam();
    // Includes both ends: 0 tests an empty buffer and the full size tests the header with any
    // payload behind it. The published example has 47 header bytes, so 0 to 46 must ask for more
    // and 47 onwards must be done.
    for (size_t n = 0; n <= k.input.size(); ++n) {
        const ProxyParse p = parse(k.input, n);
        if (n < k.length) {
            // An assertion, so the first wrong prefix ends the test and the same failure is not
            // repeated for the lengths after it.
            ASSERT_EQ(p.status, ProxyStatus::NeedMore) << n << " bytes: " << p.reason;
            // The other results are not compared while the header is incomplete; only the status
            // has a meaning then.
            continue;
        }
        ASSERT_EQ(p.status, ProxyStatus::Done) << n << " bytes: " << p.reason;
        // Expected to stay the same as n grows past the header, which shows that payload bytes are
        // not taken as part of it.
        EXPECT_EQ(p.length, k.length);
        EXPECT_EQ(p.header.version, k.version);
        EXPECT_EQ(p.header.proxied, k.proxied);
        EXPECT_EQ(p.header.source, k.src);
        EXPECT_EQ(p.header.destination, k.dst);
        // Compares the optional fields as a whole, so a value that should have been skipped counts
        // as a failure too.
        EXPECT_EQ(p.header.tlvs, k.tlvs);
    }
}

// Makes one test per row, numbered by position; the row's name reaches the output through PrintTo.
INSTANTIATE_TEST_SUITE_P(Headers, ProxyKnown, testing::ValuesIn(kKnown));

// One header that must be refused, with the exact reason. The input stops at the byte that settles
// the matter, so a byte added behind it would make the test fail on a prefix that is already
// refused.
struct Bad {
    std::string name;
    Bytes input;  // invalid at its last byte, not before
    // Compared whole. Several rows share a text, because it says what kind of fault was found and
    // not which field had it.
    std::string_view reason;
    friend void PrintTo(const Bad& b, std::ostream* os) { *os << b.name; }
};

const Bad kBad[] = {
    {"neither signature", text("G"), "not a PROXY protocol header"},
    {"v2 signature broken", hex("0d0a0d0a01"), "not a PROXY protocol header"},
    {"double space after PROXY", text("PROXY  "), "malformed PROXY v1 line"},
    {"unknown protocol", text("PROXY TCP5"), "malformed PROXY v1 line"},
    {"IPv6 text in a TCP4 line", text("PROXY TCP4 :"), "malformed PROXY v1 line"},
    {"no hex digit", text("PROXY TCP6 g"), "malformed PROXY v1 line"},
    {"UNKNOWN run on", text("PROXY UNKNOWNx"), "malformed PROXY v1 line"},
    {"lone LF", text("PROXY TCP4 1.2.3.4\n"), "lone LF in PROXY v1 line"},
    {"lone CR", text("PROXY TCP4 1.2.3.4\r "), "lone CR in PROXY v1 line"},
    {"line stops inside its beginning", text("PROXY TCP\r\n"), "malformed PROXY v1 line"},
    {"trailing space", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n"), "malformed PROXY v1 line"},
    {"two spaces", text("PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n"), "malformed PROXY v1 line"},
    {"three fields", text("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"), "malformed PROXY v1 line"},
    {"five fields", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"), "malformed PROXY v1 line"},
    {"leading zero in an address", text("PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n"),
     "bad address in PROXY v1 line"},
    {"octet above 255", text("PROXY TCP4 1.2.3.4 256.6.7.8 1 2\r\n"),
     "bad address in PROXY v1 line"},
    {"three octets", text("PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n"), "bad address in PROXY v1 line"},
    {"IPv4 in a TCP6 line", text("PROXY TCP6 1.2.3.4 ::1 1 2\r\n"), "bad address in PROXY v1 line"},
    {"three colons", text("PROXY TCP6 ::1 :::1 1 2\r\n"), "bad address in PROXY v1 line"},
    {"port above 65535", text("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"),
     "bad port in PROXY v1 line"},
    {"leading zero in a port", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 080\r\n"),
     "bad port in PROXY v1 line"},
    {"dot in a port", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 1.5\r\n"), "bad port in PROXY v1 line"},
    {"no CRLF in 107 bytes", text("PROXY UNKNOWN " + std::string(92, 'x') + "\r"),
     "PROXY v1 line longer than 107 bytes"},
    {"v2 version 1", hex(kSig + "11"), "unknown PROXY v2 version"},
    {"v2 command 2", hex(kSig + "22"), "unknown PROXY v2 command"},
    {"v2 family 0x13", hex(kSig + "2113"), "unknown PROXY v2 address family"},
    {"v2 stream of no family", hex(kSig + "2101"), "unknown PROXY v2 address family"},
    {"v2 family 0x41", hex(kSig + "2141"), "unknown PROXY v2 address family"},
    {"v2 longer than 4096", hex(kSig + "21111001"), "PROXY v2 header longer than 4096 bytes"},
    {"v2 IPv4 block short", hex(kSig + "2111000b"), "PROXY v2 addresses cut short"},
    {"v2 IPv6 block short", hex(kSig + "21210023"), "PROXY v2 addresses cut short"},
    {"v2 two bytes of TLV", hex(kSig + "2111000e" + kLoopback4 + "00010002 0100"),
     "PROXY v2 TLV runs past its end"},
    {"v2 TLV value past the end", hex(kSig + "21110010" + kLoopback4 + "00010002 01000541"),
     "PROXY v2 TLV runs past its end"},
    {"v2 ALPN twice", hex(kSig + "21000008 01000141 01000142"), "repeated PROXY v2 TLV"},
    {"v2 SSL TLV without verify field", hex(kSig + "21000007 200004 01000000"),
     "PROXY v2 SSL TLV too short"},
    {"v2 SSL sub-TLV past its end", hex(kSig + "2100000b 200008 01 00000000 210005"),
     "PROXY v2 TLV runs past its end"},
    {"v2 SSL version twice", hex(kSig + "2100000e 20000b 01 00000000 210000 210000"),
     "repeated PROXY v2 TLV"},
    {"v2 checksum of 3 bytes", hex(kSig + "21000006 030003000000"),
     "PROXY v2 checksum TLV not 4 bytes"},
    // haproxy's TLS 1.3 header (above) with one letter of the server name changed.
    {"v2 checksum wrong",
     hex(kSig + "21110066" + kLoopback4 +
         "bce666c6 030004c1e17df0 0100026832 02000967756c6c2e74657374 050006616263313233"
         "200036 07 00000000 210007544c5376312e33 22000b636c69656e742e74657374"
         "230016544c535f4145535f3235365f47434d5f534841333834"),
     "PROXY v2 checksum wrong"},
};

class ProxyBad : public testing::TestWithParam<Bad> {};

TEST_P(ProxyBad, RefusedAtTheFirstByteThatShowsIt) {
    const Bad& b = GetParam();
    // No shorter prefix may be refused, since its missing bytes could still make it valid. For the
    // length field 1001, which stands for 4097, the refusal comes with the field's last byte,
    // before a byte of the body has arrived.
    for (size_t n = 0; n < b.input.size(); ++n)
        ASSERT_EQ(parse(b.input, n).status, ProxyStatus::NeedMore) << n << " bytes";
    const ProxyParse p = parse(b.input, b.input.size());
    EXPECT_EQ(p.status, ProxyStatus::Invalid);
    // Checked only for the exact input; with more bytes behind it, just the status is compared.
    EXPECT_EQ(p.reason, b.reason);
    // More bytes change nothing once a header is refused.
    Bytes longer = b.input;
    // Adds line feeds, which could complete a line that ends in a lone CR if the parser looked for
    // an ending without minding what came first.
    longer.resize(longer.size() + 200, '\n');
    EXPECT_EQ(parse(longer, longer.size()).status, ProxyStatus::Invalid);
}

INSTANTIATE_TEST_SUITE_P(Headers, ProxyBad, testing::ValuesIn(kBad));

TEST(ProxyHeader, NeverWaitsPastTheLongestLine) {
    // 14 characters and 93 more make 107 bytes, with no line end among them.
    Bytes line = text("PROXY UNKNOWN " + std::string(93, 'x'));
    // One byte below the limit a CRLF could still be missing, so the parser has to wait.
    EXPECT_EQ(parse(line, kProxyV1MaxLength - 1).status, ProxyStatus::NeedMore);
    // At the limit there is no room left for a line end, so waiting would be pointless. A client
    // that sends no line end cannot keep the reader waiting for longer than this.
    EXPECT_EQ(parse(line, kProxyV1MaxLength).status, ProxyStatus::Invalid);
}

// Fills each optional field, so a field that is left out in writing or reading makes the
// comparison fail. The verify value has four different bytes, so one that is lost on the way
// shows.
const ProxyTlvs kAllTlvs{
    .alpn = "http/1.1",
    .authority = "www.example.com",
    .ssl = ProxySsl{.client = kPp2ClientSsl | kPp2ClientCertConn,
                    .verify = 0x01020304,
                    .version = "TLSv1.3",
                    .cn = "Client One",
                    .cipher = "TLS_AES_128_GCM_SHA256"},
};

// Both forms written from two socket ends and read back: the addresses that
// come out, IPv4-mapped ones unmapped where both ends are IPv4, IPv4 ones
// mapped beside IPv6.
TEST(ProxyHeader, WritesAndReadsBack) {
    struct Case {
        ProxyAddress src, dst;
        std::string v1;
        // The byte after version and command: 0x11 is TCP over IPv4, 0x21 TCP over IPv6 and 0x00
        // unspecified.
        uint8_t v2family;
        // Can differ from the addresses passed in, because both ends of a header share one family
        // and may be converted to reach it.
        ProxyAddress wantSrc, wantDst;  // family None: not proxied
    };
    // One real IPv6 end is enough to make the header IPv6, and the other end is then written as a
    // mapped address. Of two zero runs of equal length, the first is shortened:
    // 2001:db8:0:0:1:0:0:2 becomes 2001:db8::1:0:0:2. If one end is unknown, the known one is not
    // written either.
    const Case cases[] = {
        {addr("192.168.0.1", 56324), addr("192.168.0.11", 443),
         "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n", 0x11, addr("192.168.0.1", 56324),
         addr("192.168.0.11", 443)},
        {addr("2001:db8::1", 1), addr("2001:db8:0:0:1:0:0:2", 65535),
         "PROXY TCP6 2001:db8::1 2001:db8::1:0:0:2 1 65535\r\n", 0x21, addr("2001:db8::1", 1),
         addr("2001:db8::1:0:0:2", 65535)},
        {addr("::ffff:10.0.0.1", 5), addr("::ffff:10.0.0.2", 6),
         "PROXY TCP4 10.0.0.1 10.0.0.2 5 6\r\n", 0x11, addr("10.0.0.1", 5), addr("10.0.0.2", 6)},
        {addr("10.0.0.1", 5), addr("::ffff:10.0.0.2", 6), "PROXY TCP4 10.0.0.1 10.0.0.2 5 6\r\n",
         0x11, addr("10.0.0.1", 5), addr("10.0.0.2", 6)},
        {addr("::ffff:10.0.0.1", 5), addr("::1", 6), "PROXY TCP6 ::ffff:10.0.0.1 ::1 5 6\r\n", 0x21,
         addr("::ffff:10.0.0.1", 5), addr("::1", 6)},
        {addr("10.0.0.1", 5), addr("::1", 6), "PROXY TCP6 ::ffff:10.0.0.1 ::1 5 6\r\n", 0x21,
         addr("::ffff:10.0.0.1", 5), addr("::1", 6)},
        {{}, addr("10.0.0.1", 6), "PROXY UNKNOWN\r\n", 0x00, {}, {}},
    };
    for (const Case& c : cases) {
        // Follows from the expected source, so a row cannot contradict itself about whether
        // addresses come back.
        const bool proxied = c.wantSrc.family != ProxyAddress::Family::None;
        const std::string v1 = encodeProxyV1(c.src, c.dst);
        EXPECT_EQ(v1, c.v1);
        const Result<Bytes> v2 = encodeProxyV2(c.src, c.dst, kAllTlvs);
        // The binary form can fail for being too long, so the result is checked before it is
        // dereferenced below.
        ASSERT_TRUE(v2.ok());
        // Index 13 is the family byte: twelve signature bytes come first, then the byte with
        // version and command.
        EXPECT_EQ((*v2)[13], c.v2family) << c.v1;
        // Both forms must give back the same addresses, so they go through the same checks. The
        // list holds copies that live until the loop ends.
        for (const Bytes& header : {text(v1), *v2}) {
            const ProxyParse p = parse(header, header.size());
            ASSERT_EQ(p.status, ProxyStatus::Done) << c.v1 << p.reason;
            // The header is the entire buffer here, so its length must be the full size.
            EXPECT_EQ(p.length, header.size());
            EXPECT_EQ(p.header.proxied, proxied) << c.v1;
            EXPECT_EQ(p.header.source, c.wantSrc) << c.v1;
            EXPECT_EQ(p.header.destination, c.wantDst) << c.v1;
        }
        // Done outside the loop because the text form has no place for TLVs. It also covers the
        // row without addresses, where the TLVs must still be written.
        EXPECT_EQ(parse(*v2, v2->size()).header.tlvs, kAllTlvs);
    }
}

// Byte for byte: haproxy's headers from above, the TLS ones less the checksum
// and unique ID TLVs that wirecloak does not write.
TEST(ProxyHeader, WritesTlvsAsHaproxyDoes) {
    struct Case {
        ProxyAddress src, dst;
        ProxyTlvs tlvs;
        Bytes want;
    };
    // The TLS 1.3 header shrinks from 0x66 to 0x56 bytes after the fixed part: 7 for the checksum
    // TLV and 9 for the unique ID are gone, 102 - 16 = 86. The order of the TLVs matters as well:
    // ALPN, authority, then SSL.
    const Case cases[] = {
        {addr("192.0.2.1", 48848), addr("::1", 26331), {}, hex(kSig + kHaproxyMixed)},
        {addr("127.0.0.1", 38672), addr("127.0.0.1", 18443), alpnOnly("h2"),
         hex(kSig + "21110011" + kLoopback4 + "9710480b 0100026832")},
        {addr("127.0.0.1", 48358), addr("127.0.0.1", 26310), kHaproxyTls13,
         hex(kSig + "21110056" + kLoopback4 +
             "bce666c6 0100026832 02000966756c6c2e74657374"
             "200036 07 00000000 210007544c5376312e33 22000b636c69656e742e74657374"
             "230016544c535f4145535f3235365f47434d5f534841333834")},
    };
    for (const Case& c : cases) {
        const Result<Bytes> got = encodeProxyV2(c.src, c.dst, c.tlvs);
        ASSERT_TRUE(got.ok());
        // A comparison with fixed bytes catches what a round trip cannot, such as a mistake that
        // writer and reader share.
        EXPECT_EQ(*got, c.want);
    }
}

// The encoder stops where the reader stops: the longest header it accepts.
TEST(ProxyHeader, RefusesToWriteWhatItWouldNotRead) {
    // The 5 covers the SSL part's flag byte and its four-byte verify field. With 4096 bytes
    // allowed, 4073 are left for the name.
    const size_t room = kProxyV2MaxBody - 12 - 3 - 5 - 3;  // IPv4, SSL TLV, CN sub-TLV
    // Tries the exact limit and one byte more, so a limit that is off by one fails in either
    // direction.
    for (size_t cn : {room, room + 1}) {
        ProxyTlvs tlvs;
        // emplace() creates the SSL part and returns a reference to it, so just the name is set
        // and no other string takes up room.
        tlvs.ssl.emplace().cn = std::string(cn, 'c');
        const Result<Bytes> got = encodeProxyV2(addr("1.2.3.4", 1), addr("5.6.7.8", 2), tlvs);
        // Success is expected for the first size and failure for the second; both are asserted,
        // because the code below reads either the error or the value.
        ASSERT_EQ(got.ok(), cn == room) << cn;
        if (!got.ok()) {
            EXPECT_EQ(got.error()->text,
                      "PROXY header too long: 4097 bytes after the fixed part, at most 4096");
            continue;
        }
        // The fixed part and a full body together give the largest header that the reader has to
        // hold.
        EXPECT_EQ(got->size(), kProxyMaxHeader);
        // Proves that the longest header written is also accepted and that the long name comes
        // back complete.
        EXPECT_EQ(parse(*got, got->size()).header.tlvs, tlvs);
    }
}

TEST(ProxyHeader, SocketAddresses) {
    for (const ProxyAddress& a : {addr("192.0.2.7", 8080), addr("2001:db8::7", 443)}) {
        // Goes to a socket address and back, which would not reveal a byte order mistake made in
        // both directions.
        const sockaddr_storage sa = toSockaddr(a);
        EXPECT_EQ(sa.ss_family, a.family == ProxyAddress::Family::V4 ? AF_INET : AF_INET6);
        EXPECT_EQ(proxyAddress(sa), a);
    }
    // Built by hand with htons and htonl, so the conversion is also checked against an address
    // that toSockaddr did not make.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(443);
    in.sin_addr.s_addr = htonl(0x7f000001);
    sockaddr_storage sa{};
    // Copying the bytes avoids reading one socket address type through a pointer to another.
    std::memcpy(&sa, &in, sizeof in);
    EXPECT_EQ(proxyAddress(sa), addr("127.0.0.1", 443));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // Reuses the storage that still holds the IPv4 address, but the new family now decides how it
    // is read.
    std::memcpy(&sa, &un, sizeof un);
    // A UNIX socket has no IP address or port, so the result is an empty address and not an error.
    EXPECT_EQ(proxyAddress(sa), ProxyAddress{});
    // The reverse direction: no address becomes a socket address of unspecified family.
    EXPECT_EQ(toSockaddr(ProxyAddress{}).ss_family, AF_UNSPEC);
}

}  // namespace
}  // namespace wc
