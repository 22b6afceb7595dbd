// Listeners as the tunnel task sees them, and the plain TCP listener.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "tunnel/conn.hpp"

namespace wc {

// A connection taken from a listening socket and not yet given to any event
// loop: its non-blocking descriptor, closed with this object unless adopted.
class AcceptedSocket {
  public:
    explicit AcceptedSocket(int fd) : fd_(fd) {}
    AcceptedSocket(AcceptedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    AcceptedSocket& operator=(AcceptedSocket&&) = delete;
    ~AcceptedSocket();

    // Makes it a socket of `loop`, the loop of the calling thread.
    std::error_code adopt(EventLoop& loop, Socket& out);

  private:
    int fd_;
};

// A tunnel's listening socket.
//
// Every event loop registers only its own sockets, so that it needs no lock
// for them: the listener's loop takes a connection, and the loop that is to
// relay it makes its end (adoptTcp).
class Listener {
  public:
    virtual ~Listener() = default;
    // Takes the next connection; runs on the listener's own loop.
    virtual Task<Result<AcceptedSocket>> accept() = 0;
    // Stops listening: the socket closes, and an accept that waits ends
    // with an error. On the listener's own loop.
    virtual void close() = 0;
};

// Makes the end of a connection that the listener on `address` took, a
// TcpConn of `loop`; runs on that loop.
Result<std::unique_ptr<Conn>> adoptTcp(AcceptedSocket sock, EventLoop& loop,
                                       std::string_view address);

// Opens a plain TCP listener on `address`, a host-and-port text: an empty
// host listens on every local address, IPv4 and IPv6; the local address may
// be reused at once (but never shared with another listening socket).
// The listener belongs to the loop of the calling thread.
Task<Result<std::unique_ptr<Listener>>> listenTcp(std::string address);

}  // namespace wc
