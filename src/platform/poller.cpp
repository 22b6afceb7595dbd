/*
 * Tells an event loop which descriptors are ready, through epoll or, when WIRECLOAK_POLL_LEVEL is
 * defined, through poll(2). A descriptor enters with a token, and wait hands that token back with
 * the readiness found. The wake-up descriptor sits in the same set under kWakeToken, so a write to
 * it from another thread ends a blocked wait.
 */
#include "platform/poller.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#ifndef WIRECLOAK_POLL_LEVEL
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

namespace wc::platform {

#ifndef WIRECLOAK_POLL_LEVEL

Poller::Poller() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeup_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A failed add leaves the errno of epoll_ctl in place, so one throw serves all three failures.
    if (epoll_ < 0 || wakeup_ < 0 || add(wakeup_, kWakeToken)) {
        throw std::system_error(errno, std::system_category(), "event loop");
    }
}

Poller::~Poller() {
    ::close(wakeup_);
    ::close(epoll_);
}

std::error_code Poller::add(int fd, uint64_t token) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = token;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return {errno, std::system_category()};
    return {};
}

std::size_t Poller::wait(std::span<Event> out, int timeoutMs) {
    epoll_event events[128];
    // At most 128 events come from one call, even for a larger `out`; the kernel keeps the others
    // for the next wait.
    const int room = static_cast<int>(std::min<std::size_t>(out.size(), std::size(events)));
    const int n = ::epoll_wait(epoll_, events, room, timeoutMs);
    for (int i = 0; i < n; ++i) {
        // An error or a hang-up sets both directions, so whichever operation is pending runs and
        // meets the failure. EPOLLRDHUP alone does not set writable: a peer that has finished
        // sending may still receive.
        const uint32_t mask = events[i].events;
        out[static_cast<std::size_t>(i)] = {
            events[i].data.u64, (mask & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0,
            (mask & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0,
            (mask & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
    }
    // A timeout (0) and a failure such as an interrupting signal (-1) both count as no events.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void Poller::wake() {
    // Each write makes an edge of its own, so the count is never read.
    const uint64_t one = 1;
    (void)!::write(wakeup_, &one, sizeof one);
}

#else

namespace {

// A descriptor that nobody waits on stands in the poll set as a negative
// number, which poll(2) skips: its hang-up or error would wake every wait.
int skipped(int fd) {
    // Its own inverse: 5 becomes -6, and -6 becomes 5 again. Plain negation would not do, as it
    // leaves descriptor 0 unchanged.
    return -1 - fd;
}
int descriptorOf(const pollfd& entry) {
    return entry.fd >= 0 ? entry.fd : skipped(entry.fd);
}

}  // namespace

Poller::Poller() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::system_error(errno, std::system_category(), "event loop");
    // Both ends must be non-blocking: wait reads until the pipe is empty, and wake must not stall
    // on a full one.
    for (const int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    wakeWrite_ = ends[1];
    // Stays at position 0, which wait and the destructor rely on: it has no entry in at_, so
    // remove cannot reach or move it.
    watched_.push_back({ends[0], POLLIN, 0});
    tokens_.push_back(kWakeToken);
}

Poller::~Poller() {
    ::close(watched_.front().fd);
    ::close(wakeWrite_);
}

// `fd` must not be watched already, since at_ holds one position per descriptor. No event comes
// until want names a direction.
std::error_code Poller::add(int fd, uint64_t token) {
    at_[fd] = watched_.size();
    watched_.push_back({skipped(fd), 0, 0});
    tokens_.push_back(token);
    return {};
}

void Poller::remove(int fd) {
    const auto found = at_.find(fd);
    if (found == at_.end()) return;
    const std::size_t at = found->second;
    at_.erase(found);
    // The last entry fills the gap, so no others shift: removing position 1 of 4 moves entry 3 to
    // 1 and corrects its position in at_. The moved entry may be a skipped one, hence
    // descriptorOf.
    if (at + 1 != watched_.size()) {
        watched_[at] = watched_.back();
        tokens_[at] = tokens_.back();
        at_[descriptorOf(watched_[at])] = at;
    }
    watched_.pop_back();
    tokens_.pop_back();
}

void Poller::want(int fd, bool read, bool write) {
    const auto found = at_.find(fd);
    if (found == at_.end()) return;
    pollfd& entry = watched_[found->second];
    entry.fd = read || write ? fd : skipped(fd);
    entry.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
}

std::size_t Poller::wait(std::span<Event> out, int timeoutMs) {
    if (::poll(watched_.data(), watched_.size(), timeoutMs) <= 0) return 0;
    std::size_t n = 0;
    // Entries that no longer fit in `out` are not lost, as poll tells them again at the next wait.
    for (std::size_t i = 0; i < watched_.size() && n < out.size(); ++i) {
        const short got = watched_[i].revents;
        if (got == 0) continue;
        if (i == 0) {
            char drained[64];
            // Several wakes merge into one event here. Bytes left in the pipe would make every
            // later wait return at once.
            while (::read(watched_[0].fd, drained, sizeof drained) > 0) {
            }
        }
        const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        out[n++] = {tokens_[i], (got & POLLIN) != 0 || failed, (got & POLLOUT) != 0 || failed,
                    (got & POLLHUP) != 0};
    }
    return n;
}

// A full pipe refuses the byte, but those already in it wake the loop just as well.
void Poller::wake() {
    const char one = 1;
    (void)!::write(wakeWrite_, &one, 1);
}

#endif

}  // namespace wc::platform
