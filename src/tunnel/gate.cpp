#include "tunnel/gate.hpp"

namespace wc {
namespace {

// Awaitable: parks the waiting task in `slot` until it is woken.
struct Parked {
    std::coroutine_handle<>& slot;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> handle) { slot = handle; }
    void await_resume() const {}
};

}  // namespace

Task<void> ConnectionGate::waitForRoom() {
    while (!closed_ && full()) {
        // Paused first, then the count read again: a connection that ends
        // after that reading sees the pause and wakes the listener; one that
        // ended before it has left room, found here.
        paused_.store(true);
        if (!full()) break;
        co_await Parked{waiting_};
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
    if (waiting_) loop_.defer(Wake::resume(std::exchange(waiting_, nullptr)));
}

void ConnectionGate::release() {
    held_.fetch_sub(1);
    if (paused_.exchange(false)) loop_.post([gate = shared_from_this()] { gate->wake(); });
}

}  // namespace wc
