// The readiness of many descriptors at once, for one event loop, and a way
// for other threads to wake the loop.
//
// On Linux an edge-triggered epoll set: a descriptor is added once, for both
// directions, and each change of its readiness is told once; `want` costs
// nothing. Elsewhere (or built with WIRECLOAK_PORTABLE_POLLER) poll(2), which
// tells the readiness as it stands at each wait: it asks only about the
// directions that `want` names, so a descriptor that is ready but that
// nobody waits for does not wake the loop again and again. Either way a
// caller that records what each event told, and waits only for what it
// found missing, sees the same thing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#if !defined(__linux__) || defined(WIRECLOAK_PORTABLE_POLLER)
#define WIRECLOAK_POLL_LEVEL 1
#include <poll.h>
#endif

namespace wc::platform {

class Poller {
  public:
    struct Event {
        uint64_t token;
        bool readable;   // or in error: a read finds out
        bool writable;   // or in error: a write finds out
        bool peerEnded;  // the peer's end, or a hang-up, has come
    };
    // The token of the events that `wake` makes.
    static constexpr uint64_t kWakeToken = ~uint64_t{0};

    // A poller whose system resources cannot be had throws std::system_error.
    Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    ~Poller();

    // Watches `fd`, whose events carry `token`, until `remove`.
    std::error_code add(int fd, uint64_t token);
    // Stops watching `fd`, before it is closed.
    void remove(int fd);
    // The directions of `fd` that somebody waits for.
    void want(int fd, bool read, bool write);

    // Waits for events for up to `timeoutMs` milliseconds (-1: as long as it
    // takes), fills `out` and gives their number.
    std::size_t wait(std::span<Event> out, int timeoutMs);

    // From any thread: makes a wait, now or the next one, give an event
    // with kWakeToken.
    void wake();

  private:
#ifdef WIRECLOAK_POLL_LEVEL
    std::vector<pollfd> watched_;  // the first is the wake-up pipe's read end
    std::vector<uint64_t> tokens_;
    std::unordered_map<int, std::size_t> at_;  // descriptor -> position
    int wakeWrite_ = -1;
#else
    int epoll_ = -1;
    int wakeup_ = -1;  // an eventfd
#endif
};

#ifndef WIRECLOAK_POLL_LEVEL
inline void Poller::remove(int) {}
inline void Poller::want(int, bool, bool) {}
#endif

}  // namespace wc::platform
