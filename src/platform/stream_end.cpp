/*
 * Ends a TCP stream, gently or by a reset, and measures how its sent data fares. The measures come
 * from Linux's socket queue and TCP_INFO; other systems give none.
 */
#include "platform/stream_end.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace wc::platform {

bool shutdownWrite(int fd) {
    return ::shutdown(fd, SHUT_WR) == 0;
}

void resetOnClose(int fd) {
    const linger hard{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

#ifdef __linux__

std::optional<std::size_t> unacknowledgedBytes(int fd) {
    int queued = 0;
    // A failure gives nothing rather than 0, which would read as everything acknowledged.
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

std::optional<std::chrono::milliseconds> sinceDataSent(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    // The kernel reports an age in milliseconds, not a time stamp, so no clock is read here.
    return std::chrono::milliseconds(info.tcpi_last_data_sent);
}

#else

std::optional<std::size_t> unacknowledgedBytes(int) {
    return std::nullopt;
}

std::optional<std::chrono::milliseconds> sinceDataSent(int) {
    return std::nullopt;
}

#endif

}  // namespace wc::platform
