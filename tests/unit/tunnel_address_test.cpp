/*
 * Checks both directions of the address text: hostPort joins a host and port, splitHostPort takes
 * them apart or explains its refusal. Each test walks a table and attaches the failing input to
 * its message.
 */
#include "tunnel/address.hpp"

#include <gtest/gtest.h>

namespace wc {
namespace {

TEST(TunnelAddress, HostPort) {
    struct Case {
        std::string host;
        int32_t port;
        std::string want;
    };
    // A colon in the host brings the brackets, even when it has some already: "[::1]" with 8 gives
    // "[[::1]]:8". The port is printed unchecked, so -5 stays -5.
    const Case cases[] = {
        {"127.0.0.1", 80, "127.0.0.1:80"},
        {"::1", 443, "[::1]:443"},
        {"", 443, ":443"},
        {"example.com", 0, "example.com:0"},
        {"[::1]", 8, "[[::1]]:8"},
        {"fe80::1%lo", 1, "[fe80::1%lo]:1"},
        {"h", -5, "h:-5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostPort(c.host, c.port), c.want) << c.host;
}

TEST(TunnelAddress, SplitAccepts) {
    struct Case {
        std::string text, host;
        uint16_t port;
    };
    // Brackets are stripped from the host, an empty host is allowed, and the ports include both
    // ends of the range, 0 and 65535.
    const Case cases[] = {
        {"127.0.0.1:80", "127.0.0.1", 80},
        {"[::1]:443", "::1", 443},
        {":443", "", 443},
        {"[]:1", "", 1},
        {"name:65535", "name", 65535},
        {"[fe80::1%lo]:0", "fe80::1%lo", 0},
    };
    for (const Case& c : cases) {
        Result<HostAndPort> hp = splitHostPort(c.text);
        // Must be an ASSERT: the lines below read the value, which a refusal lacks.
        ASSERT_TRUE(hp.ok()) << c.text << ": " << hp.error()->text;
        EXPECT_EQ(hp->host, c.host) << c.text;
        EXPECT_EQ(hp->port, c.port) << c.text;
    }
}

TEST(TunnelAddress, SplitRefuses) {
    struct Case {
        std::string text, why;
    };
    const Case cases[] = {
        {"localhost", "missing port in address"},
        {"::1:80", "too many colons in address"},
        {"[::1]", "missing port in address"},
        {"[::1]x:80", "missing port in address"},
        {"[::1]:80:90", "too many colons in address"},
        {"[[::1]]:443", "missing port in address"},
        {"[::1:80", "missing ']' in address"},
        {"a[b:80", "unexpected '[' in address"},
        {"ab]:80", "unexpected ']' in address"},
        {"h:-1", "invalid port"},
        {"h:65536", "invalid port"},
        {"h:", "invalid port"},
        {"h:8x", "invalid port"},
    };
    for (const Case& c : cases) {
        Result<HostAndPort> hp = splitHostPort(c.text);
        ASSERT_FALSE(hp.ok()) << c.text;
        // The whole text is compared, for example "address h:65536: invalid port".
        EXPECT_EQ(hp.error()->text, "address " + c.text + ": " + c.why);
    }
}

}  // namespace
}  // namespace wc
