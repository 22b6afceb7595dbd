// The deadline of a connection's opening: everything a connection task does
// before the relay starts, within one limit. On a client that is the PROXY
// header of accept-proxy and the TLS handshake together (handshake-timeout);
// on a dial, the TCP connect, the PROXY header's write and the backend's TLS
// handshake together (the connect timeout).
//
// When the time runs out, the deadline closes the connection it guards at
// that moment, if any: the wait in progress on its socket ends at once, and
// so does every later one. A step that has no connection yet (a name lookup)
// asks `expired()` when it is done. Usage, on the connection's own worker:
//     Deadline limit(Sweep::current(), std::chrono::seconds(n), &*client);
//     ... co_await the opening steps on *client ...
//     if (limit.expired()) { they failed because time ran out }
// The deadline is disarmed when it is destroyed.
#pragma once

#include <chrono>

#include "event/sweep.hpp"
#include "tunnel/conn.hpp"

namespace wc {

// Runs out `limit` after it is made (0 seconds: never; a negative limit has
// run out already). The deadline, its connection and their sweep belong to
// one worker.
class Deadline final : public Sweep::Entry {
  public:
    Deadline(Sweep& sweep, std::chrono::seconds limit, Conn* guarded = nullptr)
        : Entry(sweep, limit), expired_(limit.count() < 0) {
        guard(guarded);
    }
    Deadline(Sweep& sweep, std::chrono::seconds limit, Conn& guarded)
        : Deadline(sweep, limit, &guarded) {}

    // True once the time has run out.
    bool expired() const { return expired_; }

    // The connection closed when the time runs out, from now on (null:
    // none); a connection must be let go before it is destroyed. Guarding
    // one after the time has run out closes it at once.
    void guard(Conn* conn);

    // Guards a connection for its scope, then none.
    class Guard {
      public:
        Guard(Deadline& deadline, Conn& conn) : deadline_(deadline) { deadline_.guard(&conn); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { deadline_.guard(nullptr); }

      private:
        Deadline& deadline_;
    };

  private:
    void expire() override;

    Conn* guarded_ = nullptr;
    bool expired_;
};

}  // namespace wc
