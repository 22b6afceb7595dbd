/*
 * Checks the reading of an HTTP request head and the exact bytes of the answers. A table pairs
 * each input text with the outcome expected from one readRequestHead call, and a single
 * parameterized body compares them. The answers are compared as whole strings, so header order and
 * line endings count too.
 */
#include "daemon/http_request.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace wc {
namespace {

// Small, so that short texts can pass it; a case about anything else must keep its head below 64
// bytes.
constexpr std::size_t kLimit = 64;

struct HeadCase {
    std::string text;
    HttpRequest::Outcome outcome;
    int status = 0;  // Refused
    std::string method = {}, path = {};
    bool keepAlive = false;
    // Prints just the text, escaped, so a failing case shows its line ends and control bytes.
    friend void PrintTo(const HeadCase& c, std::ostream* os) {
        *os << testing::PrintToString(c.text);
    }
};

class RequestHead : public testing::TestWithParam<HeadCase> {};

TEST_P(RequestHead, Reads) {
    const HeadCase& c = GetParam();
    const HttpRequest r = readRequestHead(c.text, kLimit);
    ASSERT_EQ(r.outcome, c.outcome);
    // Compared for every outcome: a complete or incomplete head must leave the status at 0.
    EXPECT_EQ(r.status, c.status);
    // The cases for the other outcomes give no method or path to compare.
    if (c.outcome != HttpRequest::Complete) return;
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.keepAlive, c.keepAlive);
    // The head ends after its blank line; what follows is the next request.
    EXPECT_EQ(c.text.substr(r.length), "NEXT");
}

const auto C = HttpRequest::Complete;
const auto I = HttpRequest::Incomplete;
const auto R = HttpRequest::Refused;

// The last case is one byte over the limit: 19 bytes up to the header's value, 42 of value and 4
// of line ends make 65, refused although the head does end.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHead,
    testing::Values(
        HeadCase{"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nNEXT", C, 0, "GET", "/metrics", true},
        HeadCase{"\r\nHEAD /status?x=1 HTTP/1.1\n\nNEXT", C, 0, "HEAD", "/status", true},
        HeadCase{"GET / HTTP/1.1\r\nConnection: Close\r\n\r\nNEXT", C, 0, "GET", "/", false},
        HeadCase{"GET / HTTP/1.0\r\n\r\nNEXT", C, 0, "GET", "/", false},
        HeadCase{"GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\nNEXT", C, 0, "GET", "/", true},
        HeadCase{"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\nNEXT", C, 0, "POST",
                 "/metrics", true},
        // Waiting for more, and what needs no more bytes to be refused.
        HeadCase{"", I}, HeadCase{"GET /metrics HTTP/1.1\r\nHost: x\r\n", I}, HeadCase{"GE", I},
        HeadCase{"\x16\x03\x01\x02", R, 400}, HeadCase{std::string(33, 'G'), R, 400},
        HeadCase{"GET /\r\n\r\n", R, 400}, HeadCase{"GET  / HTTP/1.1\r\n\r\n", R, 400},
        HeadCase{"G@T / HTTP/1.1\r\n\r\n", R, 400}, HeadCase{"GET / FTP/1.1\r\n\r\n", R, 400},
        HeadCase{"GET / HTTP/2.0\r\n\r\n", R, 505},
        HeadCase{"GET / HTTP/1.1\r\nno colon\r\n\r\n", R, 400},
        HeadCase{"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", R, 413},
        HeadCase{"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", R, 413},
        // The limit: a head that has not ended within it.
        HeadCase{"GET / HTTP/1.1\r\nX: " + std::string(kLimit, 'a'), R, 431},
        HeadCase{std::string(kLimit, '\n'), R, 431},
        HeadCase{"GET / HTTP/1.1\r\nX: " + std::string(kLimit - 22, 'a') + "\r\n\r\n", R, 431}));

TEST(HttpAnswer, StatusLineHeadersAndBody) {
    EXPECT_EQ(httpResponse(200, "application/json", "{}", false, true),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    // Without the body, Content-Length still gives the 3 bytes of "abc", as an answer to HEAD
    // needs.
    EXPECT_EQ(httpResponse(200, "text/plain", "abc", true, false),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\n");
    // The length 19 is the 18 characters of the reason and its newline.
    EXPECT_EQ(httpError(405),
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Allow: GET, HEAD\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
              "Method Not Allowed\n");
}

}  // namespace
}  // namespace wc
