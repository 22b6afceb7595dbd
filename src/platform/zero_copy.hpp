// Moving bytes between two sockets inside the kernel, through a pipe, where
// the system can (splice(2) on Linux): the bytes never pass through the
// program's memory. Elsewhere `takePipe` fails with ENOSYS and callers copy
// through a buffer of their own instead.
#pragma once

#include <cstddef>

#include "common/error.hpp"
#include "platform/nonblocking.hpp"

namespace wc::platform {

// A pipe lent to one relay direction while bytes are in flight. Pipes are kept
// for reuse per thread, so a lease costs no system call once the thread has
// made its first pipes; an idle connection holds none.
class PipeLease {
  public:
    PipeLease(PipeLease&& other) noexcept;
    PipeLease& operator=(PipeLease&&) = delete;
    // Gives the pipe back for reuse when it is empty, else closes it.
    ~PipeLease();

    // Moves what `from` has ready into the pipe, as much as the pipe holds.
    Moved fill(int from);
    // Moves bytes waiting in the pipe out to `to`.
    Moved drain(int to);
    // Bytes in the pipe that have not been drained yet.
    std::size_t pending() const { return pending_; }
    // The most one fill moves; a fill that moves less found the source empty.
    std::size_t capacity() const { return capacity_; }

  private:
    friend Result<PipeLease> takePipe();
    PipeLease(int readEnd, int writeEnd, std::size_t capacity)
        : readEnd_(readEnd), writeEnd_(writeEnd), capacity_(capacity) {}

    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::size_t capacity_ = 0;
    std::size_t pending_ = 0;
};

// A pipe from this thread's idle pipes, or a new one.
Result<PipeLease> takePipe();

}  // namespace wc::platform
