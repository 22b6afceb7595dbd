// One step of non-blocking I/O on a descriptor: a system call that moves what
// it can at once, run again when a signal interrupts it, and never waiting.
// Every byte the engine moves itself goes through `nonBlocking`; the waits
// for readiness belong to the callers' event loops.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <system_error>

namespace wc::platform {

// True for the code of a move that would have had to wait (EAGAIN and
// EWOULDBLOCK alike, which the engine's codes never tell apart).
inline bool wouldBlock(const std::error_code& ec) {
    return ec.category() == std::system_category() &&
           (ec.value() == EWOULDBLOCK || ec.value() == EAGAIN);
}

// The outcome of one move: `bytes` moved, or the failure in `error`, of the
// system category (none when the move succeeded; no bytes and no error is
// the end of the stream). A move that would have had to wait fails with
// EWOULDBLOCK.
struct Moved {
    std::size_t bytes = 0;
    std::error_code error;

    bool wouldBlock() const { return platform::wouldBlock(error); }
};

// Runs `call`, a non-blocking system call that returns a byte count, or -1
// with errno set, until no signal interrupts it. errno is left as the call
// set it, for callers that pass a failure on through errno.
template <class Call>
Moved nonBlocking(Call&& call) {
    for (;;) {
        const ssize_t n = call();
        if (n >= 0) return {static_cast<std::size_t>(n), {}};
        if (errno == EINTR) continue;
        return {0, std::error_code(errno == EAGAIN ? EWOULDBLOCK : errno, std::system_category())};
    }
}

// Reads what the socket `fd` has ready into `into`.
inline Moved receiveSome(int fd, std::span<char> into) {
    return nonBlocking([&] { return ::recv(fd, into.data(), into.size(), MSG_DONTWAIT); });
}

// Writes as much of `data` as the socket `fd` takes now; a peer that has gone
// raises no SIGPIPE.
inline Moved sendSome(int fd, std::span<const char> data) {
    return nonBlocking(
        [&] { return ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
}

}  // namespace wc::platform
