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
#include "tunnel/loop.hpp"
#include "tunnel/task.hpp"

namespace wc {

struct IoResult {
    std::error_code ec;
    std::size_t bytes = 0;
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
    // connection), or waits for the run under way, and gives its error. A
    // plain connection has none.
    virtual Task<Error> handshake() { co_return Error{}; }

    // Waits until a read can make progress.
    virtual Task<std::error_code> waitReadable() = 0;
    // Reads what is ready: the bytes read, none and no error at the end of the
    // stream, or asio::error::would_block when nothing is ready yet.
    virtual Task<IoResult> readSome(std::span<char> buf) = 0;
    // Writes all of `data`, waiting for room as needed.
    virtual Task<std::error_code> writeAll(std::span<const char> data) = 0;
    // Closes the connection; operations waiting on it end at once.
    virtual void close() = 0;
};

}  // namespace wc
