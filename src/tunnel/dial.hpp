// Dialing a backend over plain TCP, and the clock that bounds a dial: the TCP
// connect and whatever a dial does on the new connection before it returns
// (a PROXY header's write, a TLS dial's handshake) share one time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "common/error.hpp"
#include "event/loop.hpp"
#include "tunnel/conn.hpp"

namespace wc {

// Dials `address`, a host-and-port text, over plain TCP (an empty host is
// the local system), trying each address of a host name in turn, and writes
// `preface` (a PROXY header) on the new connection before anything else.
// `timeout` seconds bound the whole dial; 0 sets no bound of our own, and a
// negative value fails at once.
Task<Result<std::unique_ptr<Conn>>> dialTcp(std::string address, int32_t timeout,
                                            std::span<const uint8_t> preface = {});

// The time bound of one dial, shared by its steps. When it runs out, the wait
// in progress is cancelled, and every later one fails at once.
struct DialClock {
    bool expired = false;
    Socket* waiting = nullptr;  // the socket a step waits on, if any
};

// A DialClock that runs out `seconds` after it is made, on `loop`; 0 makes
// none (clock() is null), a negative value one that has run out already. The
// time stops with this object.
class DialDeadline {
  public:
    DialDeadline(EventLoop& loop, int32_t seconds);
    DialDeadline(const DialDeadline&) = delete;
    DialDeadline& operator=(const DialDeadline&) = delete;

    DialClock* clock() { return clock_ ? &*clock_ : nullptr; }
    bool expired() const { return clock_ && clock_->expired; }

  private:
    static void expire(void* self);

    std::optional<DialClock> clock_;
    EventLoop::Timer timer_;
};

// Waits for the socket's readiness; with a clock (it may be null), until
// the clock runs out at the latest (then operation_aborted).
Task<std::error_code> clockedWait(Socket& sock, Direction what, DialClock* clock);

// Connects `address` over plain TCP and writes `preface` as dialTcp does,
// its waits bound by `clock` (null: no bound of our own); the connection is a
// TcpConn on the loop of the calling thread.
Task<Result<std::unique_ptr<Conn>>> connectTcp(std::string address, DialClock* clock,
                                               std::span<const uint8_t> preface = {});

// A dial made of steps that take a clock.
using ClockedDial = std::function<Task<Result<std::unique_ptr<Conn>>>(DialClock* clock)>;

// Runs `dial` for `address` within `timeout` seconds as dialTcp bounds its
// own: when the time runs out, the dial fails as timed out. A negative
// timeout fails at once without starting `dial`.
Task<Result<std::unique_ptr<Conn>>> boundDial(std::string address, int32_t timeout,
                                              ClockedDial dial);

}  // namespace wc
