/*
 * Builds host-and-port texts, takes them apart, and turns the resulting pair into socket
 * addresses. splitHostPort only checks the form of the text, so a host that is no valid address or
 * name passes it and comes to light in resolve. That coroutine first tries the answers that need
 * no lookup and suspends on the shared lookup pool only for what is left.
 */
#include "tunnel/address.hpp"

#include <charconv>

#include "event/lookup.hpp"

namespace wc {
namespace {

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
    // front() needs a non-empty text, which the colon found above guarantees.
    if (address.front() == '[') {
        const size_t close = address.find(']');
        if (close == std::string_view::npos)
            return Fail::fail(addressError(address, "missing ']' in address"));
        // The last colon must directly follow the bracket: in "[::1]:80" both are at 5.
        // "[::1]:80:90" has its last colon at 8 and one at 5, so too many; "[::1]" has none after
        // the bracket, so the port is missing.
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
    // With a bracketed host both searches start just past its own pair; otherwise they start at 0.
    // They run through the port text too.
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
    // from_chars stops at the first non-digit without an error, so "80x" is caught only by the end
    // check; 65536 gives an out-of-range error.
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) {
        return Fail::fail(addressError(address, "invalid port"));
    }
    return HostAndPort{std::string(host), port};
}

namespace {

using platform::SocketAddress;

// The addresses that need no lookup: none when the host is a name.
std::vector<SocketAddress> knownAddresses(const HostAndPort& hostAndPort, bool passive) {
    const uint16_t port = hostAndPort.port;
    if (hostAndPort.host.empty()) {
        if (passive) return {SocketAddress::anyV6(port)};
        return {SocketAddress::loopbackV4(port), SocketAddress::loopbackV6(port)};
    }
    if (std::optional<SocketAddress> literal = SocketAddress::parse(hostAndPort.host, port))
        return {*literal};
    return {};
}

}  // namespace

// `hostAndPort` is held by reference and read again after the lookup, so the caller must keep it
// alive until the task is done.
Task<Result<std::vector<SocketAddress>>> resolve(const HostAndPort& hostAndPort, bool passive) {
    std::vector<SocketAddress> known = knownAddresses(hostAndPort, passive);
    if (!known.empty()) co_return std::move(known);
    LookupAnswer answer = co_await LookupPool::shared().lookUp(hostAndPort.host, passive);
    if (answer.error)
        co_return ErrorInfo{"lookup " + hostAndPort.host + ": " + answer.error.message(), 0};
    // The lookup was given no port, so each address gets it here. An answer with neither error nor
    // addresses comes back as an empty list, not a failure.
    for (SocketAddress& address : answer.addresses)
        address.setPort(hostAndPort.port);
    co_return std::move(answer.addresses);
}

}  // namespace wc
