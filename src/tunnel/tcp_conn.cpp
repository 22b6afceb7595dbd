#include "tunnel/tcp_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/nonblocking.hpp"

namespace wc {
namespace {

using asio::awaitable;
using asio::ip::tcp;

constexpr int kKeepAliveSeconds = 15;

}  // namespace

Error netError(std::string_view op, std::string_view address, const std::error_code& ec) {
    std::string reason = ec.message();
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
    const int code = ec.category() == std::system_category() ? ec.value() : 0;
    return makeError(std::string(op) + " tcp " + std::string(address) + ": " + reason, code);
}

std::error_code tuneOptions(int fd) {
    const struct {
        int level, name, value;
    } options[] = {{IPPROTO_TCP, TCP_NODELAY, 1},
                   {SOL_SOCKET, SO_KEEPALIVE, 1},
                   {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds},
                   {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds}};
    for (const auto& option : options) {
        if (::setsockopt(fd, option.level, option.name, &option.value, sizeof option.value) != 0) {
            return {errno, std::system_category()};
        }
    }
    return {};
}

awaitable<std::error_code> TcpConn::waitReadable() {
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, nothrow);
    co_return ec;
}

awaitable<IoResult> TcpConn::readSome(std::span<char> buf) {
    const platform::Moved in = platform::receiveSome(sock_.native_handle(), buf);
    if (in.wouldBlock()) co_return IoResult{asio::error::would_block};
    co_return IoResult{in.code(), in.bytes};
}

awaitable<std::error_code> TcpConn::writeAll(std::span<const char> data) {
    while (!data.empty()) {
        const platform::Moved out = platform::sendSome(sock_.native_handle(), data);
        if (out.wouldBlock()) {
            auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, nothrow);
            if (ec) co_return ec;
        } else if (out.error) {
            co_return out.code();
        }
        data = data.subspan(out.bytes);
    }
    co_return std::error_code{};
}

void TcpConn::close() {
    std::error_code ignored;
    sock_.close(ignored);
}

}  // namespace wc
