// The PROXY header a tunnel sends its backend: each version for the client's
// ends, and a version 2 header whose client certificate CN does not fit.
#include <gtest/gtest.h>
#include <string_view>

#include "tunnel/proxy_io.hpp"

namespace wc {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::string_view kLine = "PROXY TCP4 192.0.2.1 198.51.100.2 40000 443\r\n";

TEST(TunnelProxy, HeaderOfEachVersion) {
    const Bytes lineBytes(kLine.begin(), kLine.end());
    const ProxyParse line = parseProxyHeader(lineBytes);
    ASSERT_EQ(line.status, ProxyStatus::Done);
    const ClientEnds ends{line.header.source, line.header.destination};
    ProxyTlvs tlvs;
    tlvs.alpn = "h2";
    tlvs.authority = "localhost";
    tlvs.ssl = ProxySsl{.client = kPp2ClientSsl | kPp2ClientCertConn | kPp2ClientCertSess,
                        .verify = 0,
                        .version = "TLSv1.3",
                        .cn = "client",
                        .cipher = {}};

    const Result<Bytes> none = proxyHeaderBytes(ProxyVersion::None, ends, tlvs);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    const Result<Bytes> v1 = proxyHeaderBytes(ProxyVersion::V1, ends, tlvs);
    ASSERT_TRUE(v1.ok());
    EXPECT_EQ(*v1, lineBytes);
    const Result<Bytes> v2 = proxyHeaderBytes(ProxyVersion::V2, ends, tlvs);
    ASSERT_TRUE(v2.ok());
    EXPECT_EQ(*v2, *encodeProxyV2(ends.source, ends.destination, tlvs));

    // A CN longer than the header may be: the header goes without it, and
    // with everything else.
    ProxyTlvs huge = tlvs;
    huge.ssl->cn = std::string(kProxyV2MaxBody, 'c');
    const Result<Bytes> cut = proxyHeaderBytes(ProxyVersion::V2, ends, huge);
    ASSERT_TRUE(cut.ok()) << cut.error()->text;
    const ProxyParse back = parseProxyHeader(*cut);
    ASSERT_EQ(back.status, ProxyStatus::Done) << back.reason;
    EXPECT_EQ(back.length, cut->size());
    EXPECT_EQ(back.header.source, ends.source);
    EXPECT_EQ(back.header.destination, ends.destination);
    huge.ssl->cn.reset();
    EXPECT_EQ(back.header.tlvs, huge);
}

}  // namespace
}  // namespace wc
