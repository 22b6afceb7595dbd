#include "tunnel/gate.hpp"

#include <asio/post.hpp>

#include "tunnel/conn.hpp"

namespace wc {

asio::awaitable<void> ConnectionGate::waitForRoom() {
    if (!full()) co_return;
    // Made only when the tunnel is full, and on the frame of the waiting
    // task: a gate that ends on another thread holds no timer of the loop.
    asio::steady_timer wake(loop_, asio::steady_timer::time_point::max());
    while (!closed_ && full()) {
        // Paused first, then the count read again: a connection that ends
        // after that reading sees the pause and wakes the listener; one that
        // ended before it has left room, found here.
        paused_.store(true);
        if (!full()) break;
        waiting_ = &wake;
        co_await wake.async_wait(nothrow);
        waiting_ = nullptr;
    }
    paused_.store(false);
}

ConnectionGate::Ticket ConnectionGate::admit() {
    held_.fetch_add(1);
    return Ticket(shared_from_this());
}

void ConnectionGate::setLimit(int32_t limit) {
    limit_ = limit;
    wake();
}

void ConnectionGate::close() {
    closed_ = true;
    wake();
}

void ConnectionGate::wake() {
    if (waiting_) waiting_->cancel();
}

void ConnectionGate::release() {
    held_.fetch_sub(1);
    if (paused_.exchange(false)) asio::post(loop_, [gate = shared_from_this()] { gate->wake(); });
}

}  // namespace wc
