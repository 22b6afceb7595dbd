#include "tunnel/gate.hpp"

#include <asio/post.hpp>

#include "tunnel/conn.hpp"

namespace wc {

ConnectionGate::ConnectionGate(const asio::any_io_executor& listenerLoop, int32_t limit)
    : limit_(limit), wake_(listenerLoop, asio::steady_timer::time_point::max()) {}

asio::awaitable<void> ConnectionGate::waitForRoom() {
    if (limit_ <= 0) co_return;
    while (full()) {
        // Paused first, then the count read again: a connection that ends
        // after that reading sees the pause and wakes the listener; one that
        // ended before it has left room, found here.
        paused_.store(true);
        if (!full()) break;
        co_await wake_.async_wait(nothrow);
    }
    paused_.store(false);
}

ConnectionGate::Ticket ConnectionGate::admit() {
    if (limit_ <= 0) return Ticket();
    held_.fetch_add(1);
    return Ticket(this);
}

void ConnectionGate::release() {
    held_.fetch_sub(1);
    if (paused_.exchange(false)) asio::post(wake_.get_executor(), [this] { wake_.cancel(); });
}

}  // namespace wc
