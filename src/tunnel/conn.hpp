// Connections as the relay sees them.
//
// A `Conn` is one end of a relay: an accepted client connection or a dialed
// backend connection. Plain TCP connections are `TcpConn` (tcp_conn.hpp); a
// TLS connection (tls_conn.hpp) is another kind of `Conn` over the same
// socket. The relay moves bytes between two plain connections inside the
// kernel and through the byte interface below (a buffered copy) as soon as
// either end is not plain. Listeners hand out connections (listener.hpp);
// dials make them (dial.hpp).
#pragma once

#include <cstddef>
#include <span>
#include <system_error>

#include "common/error.hpp"
#include "event/loop.hpp"
#include "event/task.hpp"
#include "platform/stream_end.hpp"

namespace wc {

// What one step of moving bytes, made without waiting, came to.
struct Progress {
    enum Outcome {
        Moved,   // `bytes` read, or taken to be written
        Wait,    // nothing more until the socket is ready in `wait`
        End,     // the end of the stream
        Failed,  // the connection is broken
    };
    Outcome outcome;
    std::size_t bytes = 0;
    Direction wait = Direction::Read;

    static Progress moved(std::size_t bytes) { return {Moved, bytes}; }
    static Progress waitFor(Direction d, std::size_t bytes = 0) { return {Wait, bytes, d}; }
};

class Conn {
  public:
    virtual ~Conn() = default;

    // The TCP connection underneath, registered with the loop of the
    // connection's worker.
    virtual Socket& socket() = 0;
    // True when the bytes on the socket are the relayed bytes themselves.
    virtual bool plain() const = 0;

    // Runs the handshake that opens a connection which is not plain (a TLS
    // connection) and gives its error; a connection is relayed only once
    // its handshake has succeeded. A plain connection has none.
    virtual Task<Error> handshake() { co_return Error{}; }

    // Reads what is ready into `buf`: Moved with the bytes read (at least
    // one), Wait when nothing is, End once the stream has ended in order,
    // Failed. A read that gives less than `buf` holds has taken everything
    // that was ready, unless holdsInput() says otherwise.
    virtual Progress receive(std::span<char> buf) = 0;
    // True when a read would give bytes, or the end, that the socket does not
    // announce any more: what a session has taken in already.
    virtual bool holdsInput() const { return false; }
    // Writes as much of `data` as the connection takes now, and what the
    // connection holds of earlier writes: Moved with all of `data` once
    // everything is out, Wait with the bytes of `data` taken so far when
    // the socket must make room first (a later call goes on with the rest,
    // an empty `data` when all was taken), Failed.
    virtual Progress transmit(std::span<const char> data) = 0;
    // Sends, once, what ends the stream in the connection's own protocol
    // (close_notify on a TLS session in order), with what the connection
    // holds of earlier writes: Moved once all is out, Wait as transmit
    // waits, Failed. The TCP end is not part of it. A plain connection has
    // nothing to send.
    virtual Progress finishOutput() { return Progress::moved(0); }
    // Closes the connection; a wait on its socket ends at once.
    virtual void close() = 0;
    // Closes the connection so that its peer sees it cut: a reset, and no
    // close_notify.
    virtual void cut() {
        if (socket().isOpen()) platform::resetOnClose(socket().fd());
        close();
    }
};

}  // namespace wc
