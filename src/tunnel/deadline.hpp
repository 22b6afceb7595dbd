// The deadline of a connection's opening: closes a connection that is still
// at its opening when its time runs out: the TLS handshake of a listener's
// client, and whatever else a connection task reads from its client before
// the backend is dialed (a header announcing the client's address, say).
// Usage, on the connection's own worker:
//     Deadline limit(sweep, std::chrono::seconds(n), *client);
//     ... co_await the opening reads on *client ...
//     if (limit.expired()) { the reads failed because time ran out }
// The reads in progress end at once with the closing; the deadline is
// disarmed when it is destroyed.
#pragma once

#include <chrono>

#include "event/sweep.hpp"
#include "tunnel/conn.hpp"

namespace wc {

// Closes `conn` when `limit` runs out before the deadline is destroyed (0
// seconds: never). The deadline, the connection and their sweep belong to
// one worker.
class Deadline final : public Sweep::Entry {
  public:
    Deadline(Sweep& sweep, std::chrono::seconds limit, Conn& conn)
        : Entry(sweep, limit), conn_(conn) {}

    // True once the time has run out and the connection was closed.
    bool expired() const { return expired_; }

  private:
    void expire() override;

    Conn& conn_;
    bool expired_ = false;
};

}  // namespace wc
