/*
 * Sends a state text as one datagram to the Unix socket named by $NOTIFY_SOCKET, and gives up
 * silently when there is none or a step fails.
 */
#include "platform/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace wc::platform {

void notifyServiceManager(std::string_view state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@')) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    // Leaves room for the zero byte that ends a path.
    if (length >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path, length);
    // An abstract socket's name begins with a zero byte, written "@".
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Counts the name's bytes alone, since in an abstract name trailing zeros would be part of it:
    // "@abc" adds 4.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr), size);
    ::close(fd);
}

}  // namespace wc::platform
