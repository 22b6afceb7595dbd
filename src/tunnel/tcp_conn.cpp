/*
 * Moves bytes over a non-blocking TCP socket, tunes its options and words its errors. Receive and
 * transmit never wait themselves: a socket that is not ready becomes a Progress naming the
 * direction to wait for, and the call is to be made again afterwards.
 */
#include "tunnel/tcp_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/nonblocking.hpp"

namespace wc {
namespace {

// Serves as both the idle time before the first probe and the gap between probes.
constexpr int kKeepAliveSeconds = 15;

}  // namespace

Error netError(std::string_view op, std::string_view address, const std::error_code& ec) {
    std::string reason = ec.message();
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
    // Only a system-category value is an errno; others give code 0.
    const int code = ec.category() == std::system_category() ? ec.value() : 0;
    return makeError(std::string(op) + " tcp " + std::string(address) + ": " + reason, code);
}

// Stops at the first option refused; those set before it stay set.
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

Progress TcpConn::receive(std::span<char> buf) {
    if (!sock_.isOpen()) return {Progress::Failed};
    const platform::Moved in = sock_.receive(buf);
    if (in.wouldBlock()) return Progress::waitFor(Direction::Read);
    if (in.error) return {Progress::Failed};
    // No error and no bytes: the peer has finished sending.
    if (in.bytes == 0) return {Progress::End};
    return Progress::moved(in.bytes);
}

Progress TcpConn::transmit(std::span<const char> data) {
    std::size_t taken = 0;
    while (taken < data.size()) {
        if (!sock_.isOpen()) return {Progress::Failed};
        const platform::Moved out = sock_.send(data.subspan(taken));
        // Of 1000 bytes with 600 accepted, this reports 600, so the caller can resume with the
        // last 400.
        if (out.wouldBlock()) return Progress::waitFor(Direction::Write, taken);
        if (out.error) return {Progress::Failed};
        taken += out.bytes;
    }
    return Progress::moved(taken);
}

}  // namespace wc
