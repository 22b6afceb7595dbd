#include "tunnel/tcp_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include <asio/error.hpp>

#include "platform/nonblocking.hpp"

namespace wc {
namespace {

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

Task<std::error_code> TcpConn::waitReadable() {
    co_return co_await sock_.wait(Direction::Read);
}

Task<IoResult> TcpConn::readSome(std::span<char> buf) {
    if (!sock_.isOpen()) co_return IoResult{asio::error::bad_descriptor};
    const platform::Moved in = sock_.receive(buf);
    if (in.wouldBlock()) co_return IoResult{asio::error::would_block};
    co_return IoResult{in.code(), in.bytes};
}

Task<std::error_code> TcpConn::writeAll(std::span<const char> data) {
    while (!data.empty()) {
        if (!sock_.isOpen()) co_return asio::error::bad_descriptor;
        const platform::Moved out = sock_.send(data);
        if (out.wouldBlock()) {
            const std::error_code ec = co_await sock_.wait(Direction::Write);
            if (ec) co_return ec;
        } else if (out.error) {
            co_return out.code();
        }
        data = data.subspan(out.bytes);
    }
    co_return std::error_code{};
}

}  // namespace wc
