#include "tunnel/address.hpp"

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <charconv>

#include "tunnel/conn.hpp"

namespace wc {
namespace {

using asio::awaitable;
using asio::ip::tcp;

Error addressError(std::string_view address, std::string_view why) {
    return makeError("address " + std::string(address) + ": " + std::string(why));
}

}  // namespace

std::string hostPort(std::string_view host, int32_t port) {
    std::string address;
    if (host.find(':') != std::string_view::npos) {
        address.append("[").append(host).append("]");
    } else {
        address.append(host);
    }
    return address + ":" + std::to_string(port);
}

Result<HostAndPort> splitHostPort(std::string_view address) {
    using Fail = Result<HostAndPort>;
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return Fail::fail(addressError(address, "missing port in address"));

    std::string_view host;
    size_t hostEnd = 0;    // where the text after the host begins
    size_t hostStart = 0;  // where brackets are no longer allowed
    if (address.front() == '[') {
        const size_t close = address.find(']');
        if (close == std::string_view::npos)
            return Fail::fail(addressError(address, "missing ']' in address"));
        if (close + 1 != colon) {
            const bool anotherColon = close + 1 < address.size() && address[close + 1] == ':';
            return Fail::fail(addressError(
                address, anotherColon ? "too many colons in address" : "missing port in address"));
        }
        host = address.substr(1, close - 1);
        hostStart = 1;
        hostEnd = close + 1;
    } else {
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) {
            return Fail::fail(addressError(address, "too many colons in address"));
        }
    }
    if (address.find('[', hostStart) != std::string_view::npos) {
        return Fail::fail(addressError(address, "unexpected '[' in address"));
    }
    if (address.find(']', hostEnd) != std::string_view::npos) {
        return Fail::fail(addressError(address, "unexpected ']' in address"));
    }

    const std::string_view portText = address.substr(colon + 1);
    uint16_t port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) {
        return Fail::fail(addressError(address, "invalid port"));
    }
    return HostAndPort{std::string(host), port};
}

awaitable<Result<std::vector<tcp::endpoint>>> resolve(const HostAndPort& hostAndPort,
                                                      bool passive) {
    using Endpoints = std::vector<tcp::endpoint>;
    if (hostAndPort.host.empty()) {
        if (passive) co_return Endpoints{{asio::ip::address_v6::any(), hostAndPort.port}};
        co_return Endpoints{{asio::ip::address_v4::loopback(), hostAndPort.port},
                            {asio::ip::address_v6::loopback(), hostAndPort.port}};
    }
    std::error_code ec;
    const asio::ip::address literal = asio::ip::make_address(hostAndPort.host, ec);
    if (!ec) co_return Endpoints{{literal, hostAndPort.port}};

    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto flags = tcp::resolver::numeric_service;
    if (passive) flags |= tcp::resolver::passive;
    auto [lookupError, results] = co_await resolver.async_resolve(
        hostAndPort.host, std::to_string(hostAndPort.port), flags, nothrow);
    if (lookupError)
        co_return ErrorInfo{"lookup " + hostAndPort.host + ": " + lookupError.message(), 0};
    Endpoints endpoints;
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

}  // namespace wc
