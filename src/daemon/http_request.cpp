#include "daemon/http_request.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace wc {
namespace {

constexpr std::size_t kLongestMethod = 32;

// A token's characters (RFC 9110, 5.6.2).
bool tokenChar(char c) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

HttpRequest refused(int status) {
    HttpRequest r;
    r.outcome = HttpRequest::Refused;
    r.status = status;
    return r;
}

// The next line of `rest` without its end, taken from it; none while its
// end has not come.
bool takeLine(std::string_view& rest, std::string_view& line) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;
    line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    rest.remove_prefix(end + 1);
    return true;
}

// "METHOD TARGET HTTP/1.x" into `r`; gives the status that refuses it, or 0.
int requestLine(std::string_view line, HttpRequest& r) {
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return 400;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!token(method) || target.empty() || !version.starts_with("HTTP/")) return 400;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
    r.method = method;
    r.path = target.substr(0, target.find('?'));
    r.keepAlive = version == "HTTP/1.1";
    return 0;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Internal Server Error";
    }
}

}  // namespace

HttpRequest readRequestHead(std::string_view buffered, std::size_t limit) {
    std::string_view rest = buffered.substr(0, limit);
    std::string_view line;
    // Blank lines before a request are allowed (RFC 9112, 2.2).
    do {
        if (!takeLine(rest, line)) {
            // A byte that no method holds, or a method longer than any
            // method is, needs no more bytes to be refused.
            const std::size_t space = rest.find(' ');
            const std::string_view start = rest.substr(0, space);
            if (!std::all_of(start.begin(), start.end(), tokenChar) ||
                (space == std::string_view::npos && start.size() > kLongestMethod))
                return refused(400);
            return buffered.size() >= limit ? refused(431) : HttpRequest{};
        }
    } while (line.empty());
    HttpRequest r;
    if (const int status = requestLine(line, r)) return refused(status);
    for (;;) {
        if (!takeLine(rest, line)) return buffered.size() >= limit ? refused(431) : HttpRequest{};
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !token(line.substr(0, colon))) return refused(400);
        const std::string_view name = line.substr(0, colon);
        const std::string value = toLowerAscii(trimSpace(line.substr(colon + 1)));
        if (equalFoldAscii(name, "content-length") && value != "0") return refused(413);
        if (equalFoldAscii(name, "transfer-encoding")) return refused(413);
        if (equalFoldAscii(name, "connection")) {
            if (value.find("close") != std::string::npos) r.keepAlive = false;
            if (value.find("keep-alive") != std::string::npos) r.keepAlive = true;
        }
    }
    r.outcome = HttpRequest::Complete;
    r.length = static_cast<std::size_t>(rest.data() - buffered.data());
    return r;
}

std::string httpResponse(int status, std::string_view type, std::string_view body, bool head,
                         bool keepAlive) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += "Content-Type: " + std::string(type) + "\r\n";
    if (status == 405) out += "Allow: GET, HEAD\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
    if (!head) out += body;
    return out;
}

std::string httpError(int status) {
    return httpResponse(status, "text/plain; charset=utf-8", std::string(reason(status)) + "\n",
                        false, false);
}

}  // namespace wc
