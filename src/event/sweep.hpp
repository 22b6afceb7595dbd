// Time limits on a worker's connections, checked by a coarse sweep.
//
// Each loop's thread has one Sweep (Sweep::current). While anything is watched, its
// one timer wakes every quarter of a second and walks the watched entries,
// an intrusive list; with nothing watched it does not wake at all. Nothing on
// the data path touches a timer: an entry is linked once and unlinked once,
// and a relay that watches its own silence marks each move with a plain store
// of the sweep's clock (`Sweep::Entry::renew`).
//
// The limits built on it: the deadline of a connection's opening
// (tunnel/deadline.hpp: the client's PROXY header and handshake, the dial)
// and the idle limit of a relay (tunnel/relay.cpp), an entry whose mark
// moves with every chunk the relay moves. The ticks are counted in 64 bits:
// the longest limit (2^31-1 seconds) is 2^33 ticks.
#pragma once

#include <chrono>
#include <cstdint>

#include "event/loop.hpp"

namespace wc {

class Sweep {
    // A place in the ring of entries.
    struct Link {
        Link* prev = nullptr;  // null while not in the ring
        Link* next = nullptr;
    };

  public:
    // The sweep's clock counts ticks of this length.
    static constexpr std::chrono::milliseconds kTick{250};
    using Ticks = uint64_t;

    // A sweep of entries of the loop's own connections; it runs on `loop`,
    // and so must every entry.
    explicit Sweep(EventLoop& loop);
    Sweep(const Sweep&) = delete;
    Sweep& operator=(const Sweep&) = delete;

    // The sweep of the calling thread's loop (EventLoop::current), made on
    // its first use there; it lasts as long as the thread.
    static Sweep& current();

    // The clock as the last sweep read it: at most a tick behind while
    // entries are watched.
    Ticks now() const { return now_; }

    // Something watched, from its construction to its destruction or its
    // expiry. It expires once the clock has gone more than its span past its
    // mark: it is then unlinked, and `expire` is called from the sweep.
    // `expire` may destroy its own entry, never another.
    class Entry : Link {
      public:
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

      protected:
        // Linked with its mark at the clock read now, to expire once `limit`
        // has passed since the mark (the sweep's ticks make it a quarter to
        // three quarters of a second more). A limit of 0 is none: the entry is
        // never linked.
        Entry(Sweep& sweep, std::chrono::seconds limit);
        ~Entry();

        // Moves the mark to the clock of the last sweep, less `ago` ticks.
        void renew(const Sweep& sweep, Ticks ago = 0) { mark_ = sweep.now() - ago; }
        virtual void expire() = 0;

      private:
        friend class Sweep;
        void unlink();

        Ticks mark_ = 0;
        Ticks span_ = 0;
    };

  private:
    // The clock read now.
    Ticks clock() const;
    void link(Entry& entry);
    void arm();
    void sweep();

    EventLoop::Timer timer_;
    std::chrono::steady_clock::time_point origin_;
    Ticks now_ = 0;
    bool armed_ = false;
    Link ring_;  // the head of the ring of entries
};

}  // namespace wc
