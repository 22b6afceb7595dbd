#include "tunnel/address.hpp"

#include <charconv>

namespace wc {
namespace {

Error addressError(std::string_view text, std::string_view why) {
    return makeError("address " + std::string(text) + ": " + std::string(why));
}

}  // namespace

std::string hostPort(std::string_view host, int32_t port) {
    std::string text;
    if (host.find(':') != std::string_view::npos) {
        text.append("[").append(host).append("]");
    } else {
        text.append(host);
    }
    return text + ":" + std::to_string(port);
}

Result<HostAndPort> splitHostPort(std::string_view text) {
    using Fail = Result<HostAndPort>;
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return Fail::fail(addressError(text, "missing port in address"));

    std::string_view host;
    size_t hostEnd = 0;    // where the text after the host begins
    size_t hostStart = 0;  // where brackets are no longer allowed
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos)
            return Fail::fail(addressError(text, "missing ']' in address"));
        if (close + 1 != colon) {
            const bool anotherColon = close + 1 < text.size() && text[close + 1] == ':';
            return Fail::fail(addressError(
                text, anotherColon ? "too many colons in address" : "missing port in address"));
        }
        host = text.substr(1, close - 1);
        hostStart = 1;
        hostEnd = close + 1;
    } else {
        host = text.substr(0, colon);
        if (host.find(':') != std::string_view::npos) {
            return Fail::fail(addressError(text, "too many colons in address"));
        }
    }
    if (text.find('[', hostStart) != std::string_view::npos) {
        return Fail::fail(addressError(text, "unexpected '[' in address"));
    }
    if (text.find(']', hostEnd) != std::string_view::npos) {
        return Fail::fail(addressError(text, "unexpected ']' in address"));
    }

    const std::string_view portText = text.substr(colon + 1);
    uint16_t port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) {
        return Fail::fail(addressError(text, "invalid port"));
    }
    return HostAndPort{std::string(host), port};
}

}  // namespace wc
