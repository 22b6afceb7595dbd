#include "event/loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>

namespace wc {
namespace {

// Events taken from the poller per wait.
constexpr std::size_t kBatch = 128;
// The most wakes or jobs whose room a loop keeps between two rounds: a
// burst's rounds give theirs back when they are done.
constexpr std::size_t kKeptRoom = 1024;

template <class T>
void clearKeepingLittle(std::vector<T>& done) {
    done.clear();
    if (done.capacity() > kKeptRoom) std::vector<T>().swap(done);
}

thread_local EventLoop* currentLoop = nullptr;

// A socket's token: its slot and the slot's generation, which never make
// the poller's wake-up token.
uint64_t tokenOf(uint32_t slot, uint32_t generation) {
    return (uint64_t{generation} << 32) | slot;
}

}  // namespace

std::error_code Socket::open(EventLoop& loop, int fd, bool ready, Socket& out) {
    out.close();
    out.loop_ = &loop;
    out.ready_[0] = out.ready_[1] = ready;
    out.peerEnded_ = false;
    if (std::error_code ec = loop.add(out, fd)) {
        ::close(fd);
        return ec;
    }
    out.fd_ = fd;
    return {};
}

Socket::Socket(Socket&& other) noexcept {
    *this = std::move(other);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this == &other) return *this;
    close();
    loop_ = other.loop_;
    fd_ = std::exchange(other.fd_, -1);
    slot_ = other.slot_;
    ready_[0] = other.ready_[0];
    ready_[1] = other.ready_[1];
    peerEnded_ = other.peerEnded_;
    if (fd_ >= 0) loop_->slots_[slot_].socket = this;
    return *this;
}

void Socket::onReady(Direction d, Wake wake) {
    if (!isOpen() || ready_[index(d)]) {
        loop_->defer(wake);
        return;
    }
    waiting_[index(d)] = wake;
    interest();
}

void Socket::interest() {
    loop_->poller_.want(fd_, bool(waiting_[0]), bool(waiting_[1]));
}

std::error_code Socket::outcome(Direction d) {
    if (!isOpen()) return {EBADF, std::system_category()};
    if (aborted_[index(d)]) {
        aborted_[index(d)] = false;
        return {ECANCELED, std::system_category()};
    }
    return {};
}

platform::Moved Socket::receive(std::span<char> into) {
    const platform::Moved in = platform::receiveSome(fd_, into);
    if (in.wouldBlock() || (!in.error && in.bytes > 0 && in.bytes < into.size() && !peerEnded_))
        blocked(Direction::Read);
    return in;
}

platform::Moved Socket::send(std::span<const char> data) {
    const platform::Moved out = platform::sendSome(fd_, data);
    if (out.wouldBlock()) blocked(Direction::Write);
    return out;
}

void Socket::events(const platform::Poller::Event& event) {
    if (event.peerEnded) peerEnded_ = true;
    bool woken = false;
    for (const int d : {0, 1}) {
        if (!(d == 0 ? event.readable : event.writable)) continue;
        ready_[d] = true;
        if (Wake wake = std::exchange(waiting_[d], Wake{})) {
            loop_->defer(wake);
            woken = true;
        }
    }
    if (woken) interest();
}

void Socket::endWaits(bool aborted) {
    for (const int d : {0, 1}) {
        if (Wake wake = std::exchange(waiting_[d], Wake{})) {
            aborted_[d] = aborted;
            loop_->defer(wake);
        }
    }
    if (fd_ >= 0) interest();
}

void Socket::cancelWaits() {
    endWaits(true);
}

void Socket::close() {
    if (fd_ < 0) return;
    loop_->remove(*this);
    ::close(std::exchange(fd_, -1));
    endWaits(false);
}

EventLoop::EventLoop() = default;

EventLoop* EventLoop::current() {
    return currentLoop;
}

// Slots are taken lowest first, so that the table's tail empties as
// connections end and the table shrinks back after a burst. A generation
// is never used twice, in any slot.
std::error_code EventLoop::add(Socket& socket, int fd) {
    const auto lowestFirst = std::greater<uint32_t>();
    // Free slots past the end of the table were cut off with its tail.
    while (!freeSlots_.empty() && freeSlots_.front() >= slots_.size()) {
        std::pop_heap(freeSlots_.begin(), freeSlots_.end(), lowestFirst);
        freeSlots_.pop_back();
    }
    uint32_t slot;
    if (!freeSlots_.empty()) {
        std::pop_heap(freeSlots_.begin(), freeSlots_.end(), lowestFirst);
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        slot = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    const uint32_t generation = ++generations_;
    if (std::error_code ec = poller_.add(fd, tokenOf(slot, generation))) {
        freeSlot(slot);
        return ec;
    }
    slots_[slot] = {&socket, generation};
    socket.slot_ = slot;
    return {};
}

void EventLoop::remove(Socket& socket) {
    poller_.remove(socket.fd_);
    slots_[socket.slot_].socket = nullptr;
    freeSlot(socket.slot_);
}

void EventLoop::freeSlot(uint32_t slot) {
    const auto lowestFirst = std::greater<uint32_t>();
    if (slot + 1 < slots_.size()) {
        freeSlots_.push_back(slot);
        std::push_heap(freeSlots_.begin(), freeSlots_.end(), lowestFirst);
        return;
    }
    while (!slots_.empty() && !slots_.back().socket)
        slots_.pop_back();
    // A table a quarter full gives the rest back; so does the list of free
    // slots once most of it lies past the table's end.
    if (slots_.size() < slots_.capacity() / 4) slots_.shrink_to_fit();
    if (freeSlots_.size() > 2 * slots_.size() + 64) {
        std::erase_if(freeSlots_, [this](uint32_t free) { return free >= slots_.size(); });
        std::make_heap(freeSlots_.begin(), freeSlots_.end(), lowestFirst);
        freeSlots_.shrink_to_fit();
    }
}

void EventLoop::dispatch(const platform::Poller::Event& event) {
    const auto slot = static_cast<uint32_t>(event.token);
    const auto generation = static_cast<uint32_t>(event.token >> 32);
    if (slot >= slots_.size()) return;
    const Slot& at = slots_[slot];
    if (at.socket && at.generation == generation) at.socket->events(event);
}

void EventLoop::post(Job job) {
    // From the loop's own thread, a job needs neither the lock nor a wake-up.
    if (currentLoop == this) {
        local_.push_back(std::move(job));
        return;
    }
    bool first;
    {
        const std::lock_guard<std::mutex> hold(postLock_);
        first = posted_.empty();
        posted_.push_back(std::move(job));
    }
    // One wake-up per batch of jobs: the loop takes them all at once.
    if (first) poller_.wake();
}

void EventLoop::stop() {
    post([this] { stopping_ = true; });
}

void EventLoop::runPosted() {
    {
        const std::lock_guard<std::mutex> hold(postLock_);
        taken_.swap(posted_);
    }
    for (Job& job : taken_)
        job();
    clearKeepingLittle(taken_);
}

void EventLoop::runDeferred() {
    // One round: what the wakes and jobs defer or post meanwhile waits until
    // the poller has been asked again (without waiting), so that work which
    // keeps deferring itself (a relay that has used up its turn) lets the
    // events of every other socket in between.
    due_.swap(deferred_);
    for (const Wake& wake : due_)
        wake();
    clearKeepingLittle(due_);
    taken_.swap(local_);
    for (Job& job : taken_)
        job();
    clearKeepingLittle(taken_);
}

void EventLoop::fireTimers() {
    while (!timers_.empty() && timers_.begin()->first <= roundStart_) {
        Timer* timer = timers_.begin()->second;
        timers_.erase(timers_.begin());
        timer->armed_ = false;
        // Run now, while whatever the timer guards is known to be there.
        timer->wake_();
    }
}

int EventLoop::timeoutMs() const {
    if (!deferred_.empty() || !local_.empty()) return 0;
    if (timers_.empty()) return -1;
    const auto left = timers_.begin()->first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: a timer is never found early and waited for again.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::run() {
    currentLoop = this;
    platform::Poller::Event events[kBatch];
    while (!stopping_) {
        const std::size_t n = poller_.wait(events, timeoutMs());
        // The round's one clock reading: a timer that comes due while the
        // events are handled fires in the next round, which does not wait.
        roundStart_ = Clock::now();
        bool postedDue = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (events[i].token == platform::Poller::kWakeToken) {
                postedDue = true;
            } else {
                dispatch(events[i]);
            }
        }
        fireTimers();
        if (postedDue) runPosted();
        runDeferred();
    }
    currentLoop = nullptr;
}

void EventLoop::Timer::start(Clock::time_point at, Wake wake) {
    cancel();
    wake_ = wake;
    at_ = loop_.timers_.emplace(at, this);
    armed_ = true;
}

void EventLoop::Timer::cancel() {
    if (!armed_) return;
    loop_.timers_.erase(at_);
    armed_ = false;
}

}  // namespace wc
