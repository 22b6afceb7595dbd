// Host-and-port texts: how a tunnel's address and port are written, how
// such a text is taken apart again for listening and dialing, and the
// addresses its host stands for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "event/task.hpp"
#include "platform/socket.hpp"

namespace wc {

// "host:port", or "[host]:port" when the host holds a colon anywhere. Nothing
// else is checked: an empty host gives ":port", and a host already in brackets
// that holds a colon gets a second pair.
std::string hostPort(std::string_view host, int32_t port);

struct HostAndPort {
    std::string host;
    uint16_t port = 0;
};

// Splits a host-and-port text into the host (brackets removed) and a decimal
// port from 0 to 65535. A host that holds a colon must stand in brackets; a
// text with more than one pair of brackets, or brackets elsewhere, is refused.
Result<HostAndPort> splitHostPort(std::string_view address);

// The addresses a host stands for; `passive` when they are to be listened on.
// An empty host is every local address for a listener and the local system
// for a dial. A host name is looked up by the process's lookup pool, and the
// task goes on on the loop of the calling thread.
Task<Result<std::vector<platform::SocketAddress>>> resolve(const HostAndPort& hostAndPort,
                                                           bool passive);

}  // namespace wc
