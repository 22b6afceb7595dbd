// Connections and listeners as the relay sees them.
//
// A `Conn` is one end of a relay: an accepted client connection or a dialed
// backend connection. Plain TCP connections are `TcpConn`; a TLS connection is
// another kind of `Conn` over the same socket. The relay moves bytes between
// two plain connections inside the kernel and through the byte interface
// below (a buffered copy) as soon as either end is not plain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/error.hpp"

namespace wc {

struct IoResult {
    std::error_code ec;
    std::size_t bytes = 0;
};

class Conn {
  public:
    virtual ~Conn() = default;

    // The TCP connection underneath.
    virtual asio::ip::tcp::socket& socket() = 0;
    // True when the bytes on the socket are the relayed bytes themselves.
    virtual bool plain() const = 0;

    // Waits until a read can make progress.
    virtual asio::awaitable<std::error_code> waitReadable() = 0;
    // Reads what is ready: the bytes read, none and no error at the end of the
    // stream, or asio::error::would_block when nothing is ready yet.
    virtual asio::awaitable<IoResult> readSome(std::span<char> buf) = 0;
    // Writes all of `data`, waiting for room as needed.
    virtual asio::awaitable<std::error_code> writeAll(std::span<const char> data) = 0;
    // Closes the connection; operations waiting on it end at once.
    virtual void close() = 0;
};

// A plain TCP connection.
class TcpConn final : public Conn {
  public:
    explicit TcpConn(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}

    asio::ip::tcp::socket& socket() override { return sock_; }
    bool plain() const override { return true; }
    asio::awaitable<std::error_code> waitReadable() override;
    asio::awaitable<IoResult> readSome(std::span<char> buf) override;
    asio::awaitable<std::error_code> writeAll(std::span<const char> data) override;
    void close() override;

  private:
    asio::ip::tcp::socket sock_;
};

// A connection taken from a listening socket and not yet given to any event
// loop: its non-blocking descriptor, closed with this object unless adopted.
class AcceptedSocket {
  public:
    AcceptedSocket(int fd, asio::ip::tcp protocol) : fd_(fd), protocol_(protocol) {}
    AcceptedSocket(AcceptedSocket&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), protocol_(other.protocol_) {}
    AcceptedSocket& operator=(AcceptedSocket&&) = delete;
    ~AcceptedSocket();

    // Makes it a socket of the loop behind `ex` (kept here when that fails).
    asio::ip::tcp::socket adopt(const asio::any_io_executor& ex, std::error_code& ec);

  private:
    int fd_;
    asio::ip::tcp protocol_;
};

// A tunnel's listening socket.
//
// Every event loop registers only its own sockets, so that it needs no lock
// for them: the listener's loop takes a connection, and the loop that is to
// relay it makes its end.
class Listener {
  public:
    virtual ~Listener() = default;
    // Takes the next connection; runs on the listener's own loop.
    virtual asio::awaitable<Result<AcceptedSocket>> accept() = 0;
    // Makes the connection's end on the loop behind `ex`; runs on that loop.
    virtual Result<std::unique_ptr<Conn>> adopt(AcceptedSocket sock,
                                                const asio::any_io_executor& ex) = 0;
};

// Opens a plain TCP listener on a host-and-port text: an empty host listens
// on every local address, IPv4 and IPv6; the local address may be reused at
// once (but never shared with another listening socket).
asio::awaitable<Result<std::unique_ptr<Listener>>> listenTcp(std::string text);

// Dials a host-and-port text over plain TCP (an empty host is the local
// system), trying each address of a host name in turn. `timeout` seconds
// bound the whole dial; 0 sets no bound of our own, and a negative value
// fails at once.
asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(std::string text, int32_t timeout);

// The time bound of one dial, shared by its steps. When it runs out, the wait
// in progress is cancelled, and so is every later one.
struct DialClock {
    asio::cancellation_signal cancel;
    bool expired = false;
};

// Waits for the socket's readiness; with a clock (it may be null), until
// the clock runs out at the latest (then operation_aborted).
asio::awaitable<std::error_code> clockedWait(asio::ip::tcp::socket& sock,
                                             asio::ip::tcp::socket::wait_type what,
                                             DialClock* clock);

// Connects a host-and-port text over plain TCP as dialTcp does, its waits
// bound by `clock` (null: no bound of our own); the connection is a TcpConn.
asio::awaitable<Result<std::unique_ptr<Conn>>> connectTcp(std::string text, DialClock* clock);

// A dial made of steps that take a clock.
using ClockedDial = std::function<asio::awaitable<Result<std::unique_ptr<Conn>>>(DialClock* clock)>;

// Runs `dial` for the host-and-port text `text` within `timeout` seconds as
// dialTcp bounds its own: when the time runs out, the dial fails as timed
// out. A negative timeout fails at once without starting `dial`.
asio::awaitable<Result<std::unique_ptr<Conn>>> boundDial(std::string text, int32_t timeout,
                                                         ClockedDial dial);

}  // namespace wc
