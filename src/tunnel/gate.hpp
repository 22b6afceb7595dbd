// A tunnel's bound on the client connections it holds at once
// (max-connections): while it holds that many, its listener takes no new
// ones, which wait in the system's backlog, and it takes them again as soon
// as one ends.
//
// The count is one atomic per tunnel, raised by the listener's loop and
// lowered from whichever worker ends a connection; that worker posts a
// wake-up to the listener's loop only when the listener is paused.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <utility>

namespace wc {

class ConnectionGate {
  public:
    // A connection's place in the count, given back when the ticket is
    // destroyed. An empty ticket holds none.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (gate_) gate_->release();
        }

      private:
        friend class ConnectionGate;
        explicit Ticket(ConnectionGate* gate) : gate_(gate) {}
        ConnectionGate* gate_ = nullptr;
    };

    // A gate for the listener running on `listenerLoop`, holding at most
    // `limit` connections; 0 sets no limit, and then nothing is counted. The
    // gate must outlive its tickets.
    ConnectionGate(const asio::any_io_executor& listenerLoop, int32_t limit);
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // On the listener's loop: waits until the tunnel holds fewer connections
    // than its limit.
    asio::awaitable<void> waitForRoom();
    // On the listener's loop: the place of a connection just accepted.
    Ticket admit();

  private:
    void release();
    bool full() const { return held_.load() >= limit_; }

    const int32_t limit_;
    std::atomic<int32_t> held_{0};
    std::atomic<bool> paused_{false};  // the listener waits, or is about to
    asio::steady_timer wake_;          // on the listener's loop; cancelled to wake it
};

}  // namespace wc
