/*
 * Moves bytes over a TCP socket for the relay: each call does what the socket allows now, then
 * reports the bytes moved, the readiness to wait for, the end or a failure.
 */
#include "tunnel/tcp_conn.hpp"

#include <string>

#include "platform/nonblocking.hpp"
#include "platform/socket.hpp"

namespace wc {
namespace {

constexpr int kKeepAliveSeconds = 15;

}  // namespace

Error netError(std::string_view op, std::string_view address, const std::error_code& ec) {
    std::string reason = ec.message();
    // Lowers an ASCII capital alone: "Connection refused" becomes "connection refused".
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
    // isShortage compares this number with errno values, so an error of another category carries
    // 0.
    const int code = ec.category() == std::system_category() ? ec.value() : 0;
    return makeError(std::string(op) + " tcp " + std::string(address) + ": " + reason, code);
}

std::error_code tuneOptions(int fd) {
    if (std::error_code ec = platform::noDelay(fd)) return ec;
    return platform::keepAlive(fd, kKeepAliveSeconds, kKeepAliveSeconds);
}

Progress TcpConn::receive(std::span<char> buf) {
    if (!sock_.isOpen()) return {Progress::Failed};
    const platform::Moved in = sock_.receive(buf);
    if (in.wouldBlock()) return Progress::waitFor(Direction::Read);
    if (in.error) return {Progress::Failed};
    if (in.bytes == 0) return {Progress::End};
    return Progress::moved(in.bytes);
}

// Empty data gives moved(0) without a look at the socket, even a closed one.
Progress TcpConn::transmit(std::span<const char> data) {
    std::size_t taken = 0;
    while (taken < data.size()) {
        if (!sock_.isOpen()) return {Progress::Failed};
        const platform::Moved out = sock_.send(data.subspan(taken));
        // If 10 of 25 bytes went out before the socket filled, the wait carries 10, so the caller
        // can go on from there.
        if (out.wouldBlock()) return Progress::waitFor(Direction::Write, taken);
        if (out.error) return {Progress::Failed};
        taken += out.bytes;
    }
    return Progress::moved(taken);
}

}  // namespace wc
