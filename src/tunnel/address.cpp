#include "tunnel/address.hpp"

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <charconv>

#include "tunnel/conn.hpp"

namespace wc {
namespace {

using asio::awaitable;
using asio::ip::tcp;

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

awaitable<Result<std::vector<tcp::endpoint>>> resolve(const HostAndPort& hp, bool passive) {
    using Endpoints = std::vector<tcp::endpoint>;
    if (hp.host.empty()) {
        if (passive) co_return Endpoints{{asio::ip::address_v6::any(), hp.port}};
        co_return Endpoints{{asio::ip::address_v4::loopback(), hp.port},
                            {asio::ip::address_v6::loopback(), hp.port}};
    }
    std::error_code ec;
    const asio::ip::address literal = asio::ip::make_address(hp.host, ec);
    if (!ec) co_return Endpoints{{literal, hp.port}};

    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto flags = tcp::resolver::numeric_service;
    if (passive) flags |= tcp::resolver::passive;
    auto [rec, results] =
        co_await resolver.async_resolve(hp.host, std::to_string(hp.port), flags, nothrow);
    if (rec) co_return ErrorInfo{"lookup " + hp.host + ": " + rec.message(), 0};
    Endpoints eps;
    for (const auto& entry : results)
        eps.push_back(entry.endpoint());
    co_return eps;
}

}  // namespace wc
