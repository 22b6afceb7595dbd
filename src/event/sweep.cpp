#include "event/sweep.hpp"

#include <optional>

namespace wc {

Sweep::Sweep(EventLoop& loop) : timer_(loop), origin_(std::chrono::steady_clock::now()) {
    ring_.prev = ring_.next = &ring_;
}

Sweep& Sweep::current() {
    thread_local std::optional<Sweep> own;
    if (!own) own.emplace(*EventLoop::current());
    return *own;
}

Sweep::Ticks Sweep::clock() const {
    return static_cast<Ticks>((std::chrono::steady_clock::now() - origin_) / kTick);
}

void Sweep::link(Entry& entry) {
    // A sweep that was idle reads its clock anew and starts.
    if (!armed_) {
        now_ = clock();
        arm();
    }
    entry.mark_ = clock();
    entry.prev = ring_.prev;
    entry.next = &ring_;
    ring_.prev->next = &entry;
    ring_.prev = &entry;
}

void Sweep::arm() {
    armed_ = true;
    timer_.start(EventLoop::Clock::now() + kTick,
                 {[](void* self) { static_cast<Sweep*>(self)->sweep(); }, this});
}

void Sweep::sweep() {
    now_ = clock();
    for (Link* at = ring_.next; at != &ring_;) {
        Entry& entry = static_cast<Entry&>(*at);
        at = at->next;
        if (static_cast<Ticks>(now_ - entry.mark_) > entry.span_) {
            entry.unlink();
            entry.expire();
        }
    }
    if (ring_.next == &ring_) {
        armed_ = false;
        return;
    }
    arm();
}

Sweep::Entry::Entry(Sweep& sweep, std::chrono::seconds limit) {
    if (limit.count() <= 0) return;
    // A renewed mark is the clock of the last sweep, up to a tick before the
    // move it stands for: one tick more, and the limit is never cut short.
    span_ = static_cast<Ticks>(limit / kTick) + 1;
    sweep.link(*this);
}

Sweep::Entry::~Entry() {
    unlink();
}

void Sweep::Entry::unlink() {
    if (!prev) return;
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
}

}  // namespace wc
