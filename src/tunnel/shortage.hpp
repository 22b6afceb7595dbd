// Running out of descriptors. A connection needs two, its own and its
// backend's, and a listener takes one only when both are there: it holds a
// spare descriptor before each accept, and the connection it accepts takes
// the spare with it until its dial makes the backend's socket. A listener
// that cannot take its next spare waits, its clients in the system's
// backlog, and tries again after its back-off, until descriptors are free
// again. (A relay's splice pipe needs two more, but a relay does without
// one.)
//
// The warnings that a shortage makes, of a failed accept or a failed dial
// alike, come out at most once a second per tunnel; the others are dropped,
// as their texts are fixed and cannot carry a count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "common/error.hpp"

namespace wc {

// A descriptor held in reserve, closed when it is released or destroyed.
class SpareDescriptor {
  public:
    SpareDescriptor() = default;
    SpareDescriptor(SpareDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SpareDescriptor& operator=(SpareDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~SpareDescriptor() { release(); }

    bool held() const { return fd_ >= 0; }
    // Takes one, unless one is held: the system's error when it cannot.
    std::error_code take();
    // Gives it back to the process, for the socket about to be made.
    void release();

  private:
    int fd_ = -1;
};

// True for an error that says the process or the system has no descriptor
// left.
bool isShortage(const Error& err);

// Lets one report through a second, from any thread.
class OncePerSecond {
  public:
    bool admit();

  private:
    std::atomic<int64_t> next_{0};  // steady clock, nanoseconds: the earliest next report
};

}  // namespace wc
