// The end of a TCP stream as the relay makes it: the calls and the measures
// of a socket's send queue that differ between systems.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace wc::platform {

// Sends the end of the stream (a FIN after everything queued); the socket
// can still read. False when the system refused (the peer is gone).
bool shutdownWrite(int fd);

// Makes the next close of `fd` a reset (SO_LINGER of 0): the peer learns
// that the stream was cut, and whatever is still queued is thrown away.
void resetOnClose(int fd);

// Bytes queued on `fd` that the peer has not acknowledged yet, the end of
// the stream included; none when the system cannot tell.
std::optional<std::size_t> unacknowledgedBytes(int fd);

// How long ago `fd` last sent data (new or again); none when the system
// cannot tell. A peer that keeps a zero window gets probes, which are no
// data, so the time grows while nothing moves.
std::optional<std::chrono::milliseconds> sinceDataSent(int fd);

}  // namespace wc::platform
