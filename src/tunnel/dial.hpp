// Dialing a backend over plain TCP, and the bound of a dial: the TCP connect
// and whatever a dial does on the new connection before it returns (a PROXY
// header's write, a TLS dial's handshake) share one deadline
// (tunnel/deadline.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "common/error.hpp"
#include "event/loop.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/deadline.hpp"
#include "tunnel/metrics.hpp"

namespace wc {

// Dials `address`, a host-and-port text, over plain TCP (an empty host is
// the local system), trying each address of a host name in turn, and writes
// `preface` (a PROXY header) on the new connection before anything else.
// `timeout` seconds bound the whole dial; 0 sets no bound of our own, and a
// negative value fails at once.
Task<Result<std::unique_ptr<Conn>>> dialTcp(std::string address, int32_t timeout,
                                            std::span<const uint8_t> preface = {});

// Connects `address` over plain TCP and writes `preface` as dialTcp does,
// within `bound`, which guards the connection while it is being made; the
// connection is a TcpConn on the loop of the calling thread.
Task<Result<std::unique_ptr<Conn>>> connectTcp(std::string address, Deadline& bound,
                                               std::span<const uint8_t> preface = {});

// The kind of a failed dial's error: its time ran out, the backend refused
// the connection, its name did not resolve, or, on a TLS dial (`tls`), a
// step after the TCP connect failed; anything else is other.
DialFailure dialFailure(const Error& err, bool tls);

// A dial made of steps within one deadline.
using BoundDial = std::function<Task<Result<std::unique_ptr<Conn>>>(Deadline& bound)>;

// Runs `dial` for `address` within `timeout` seconds as dialTcp bounds its
// own, on the sweep of the calling thread: when the time runs out, the dial
// fails as timed out. A negative timeout fails at once without starting
// `dial`.
Task<Result<std::unique_ptr<Conn>>> boundDial(std::string address, int32_t timeout, BoundDial dial);

}  // namespace wc
