#include "tunnel/address.hpp"

// g++ 12 takes the endpoints a finished lookup frees, inlined into the
// destruction of the task's frame, for memory of the frame itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <charconv>
#include <coroutine>
#include <thread>

#include "event/loop.hpp"

namespace wc {
namespace {

using asio::ip::tcp;

// The context whose thread hands the results of host name lookups back to
// the loops that asked for them; started with the first lookup, it runs for
// the life of the process.
asio::io_context& lookupContext() {
    static asio::io_context* context = [] {
        auto* made = new asio::io_context(1);
        std::thread([made] {
            auto guard = asio::make_work_guard(*made);
            made->run();
        }).detach();
        return made;
    }();
    return *context;
}

// Awaitable: the lookup of a host name, whose end resumes the awaiting task
// on its own loop.
class Lookup {
  public:
    Lookup(const HostAndPort& hostAndPort, bool passive)
        : resolver_(lookupContext()), hostAndPort_(hostAndPort), passive_(passive) {}

    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) {
        EventLoop* loop = EventLoop::current();
        auto flags = tcp::resolver::numeric_service;
        if (passive_) flags |= tcp::resolver::passive;
        resolver_.async_resolve(
            hostAndPort_.host, std::to_string(hostAndPort_.port), flags,
            [this, loop, awaiting](std::error_code ec, tcp::resolver::results_type results) {
                error_ = ec;
                results_ = std::move(results);
                loop->post([awaiting] { awaiting.resume(); });
            });
    }
    Result<std::vector<tcp::endpoint>> await_resume() const {
        if (error_) return ErrorInfo{"lookup " + hostAndPort_.host + ": " + error_.message(), 0};
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : results_)
            endpoints.push_back(entry.endpoint());
        return endpoints;
    }

  private:
    tcp::resolver resolver_;
    const HostAndPort& hostAndPort_;
    bool passive_;
    std::error_code error_;
    tcp::resolver::results_type results_;
};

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

namespace {

// The addresses that need no lookup: none when the host is a name.
std::vector<tcp::endpoint> knownAddresses(const HostAndPort& hostAndPort, bool passive) {
    if (hostAndPort.host.empty()) {
        if (passive) return {{asio::ip::address_v6::any(), hostAndPort.port}};
        return {{asio::ip::address_v4::loopback(), hostAndPort.port},
                {asio::ip::address_v6::loopback(), hostAndPort.port}};
    }
    std::error_code ec;
    const asio::ip::address literal = asio::ip::make_address(hostAndPort.host, ec);
    if (!ec) return {{literal, hostAndPort.port}};
    return {};
}

}  // namespace

Task<Result<std::vector<tcp::endpoint>>> resolve(const HostAndPort& hostAndPort, bool passive) {
    std::vector<tcp::endpoint> known = knownAddresses(hostAndPort, passive);
    if (!known.empty()) co_return std::move(known);
    co_return co_await Lookup(hostAndPort, passive);
}

}  // namespace wc
