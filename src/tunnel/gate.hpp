// A listening tunnel's count of the client connections it holds, from the
// accept until the relay has let go of both ends: the service manager's
// status line adds the counts up, and max-connections bounds it. While the
// tunnel holds its limit, its listener takes no new connection, which waits
// in the system's backlog, and it takes them again as soon as one ends.
//
// The count is one atomic per listening tunnel, raised by the listener's
// loop and lowered from whichever worker ends a connection; that worker posts
// a wake-up to the listener's loop only when the listener is paused. The
// gate lives as long as the listener or any of its connections, whichever
// is last: a tunnel that a reload removes leaves it to the connections that
// go on.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <utility>

#include "event/loop.hpp"
#include "event/task.hpp"

namespace wc {

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
  public:
    // A connection's place in the count, given back when the ticket is
    // destroyed, on any thread. An empty ticket holds none.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (gate_) gate_->release();
        }

      private:
        friend class ConnectionGate;
        explicit Ticket(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
        std::shared_ptr<ConnectionGate> gate_;
    };

    // The gate of the listener running on `listenerLoop`, holding at most
    // `limit` connections (0: no limit); made shared (std::make_shared), as
    // its tickets hold it.
    ConnectionGate(EventLoop& listenerLoop, int32_t limit) : loop_(listenerLoop), limit_(limit) {}
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // On the listener's loop: waits until the tunnel holds fewer connections
    // than its limit, or until the gate is closed.
    Task<void> waitForRoom();
    // On the listener's loop: the place of a connection just accepted.
    Ticket admit();
    // On the listener's loop: the limit from now on (a reload's); a
    // listener that waits looks again.
    void setLimit(int32_t limit);
    // On the listener's loop: ends a wait for room, now and from then on.
    void close();

    // From any thread: the connections that hold a place now.
    int32_t held() const { return held_.load(std::memory_order_relaxed); }
    // On the listener's loop: the tunnel holds its limit now.
    bool full() const { return limit_ > 0 && held_.load() >= limit_; }

  private:
    void release();
    void wake();

    EventLoop& loop_;
    int32_t limit_;  // on the listener's loop
    std::atomic<int32_t> held_{0};
    std::atomic<bool> paused_{false};  // the listener waits, or is about to
    // The wait for room, on the listener's loop while it waits.
    std::coroutine_handle<> waiting_;
    bool closed_ = false;  // on the listener's loop
};

}  // namespace wc
