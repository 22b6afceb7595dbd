// The relay: moves bytes both ways between a client connection and its
// backend connection until either direction ends, then closes both.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "tunnel/conn.hpp"

namespace wc {

// Runs the two directions independently. When the first of them ends (end of
// stream or an error on either side) the backend connection is closed, then
// the client connection, and the relay returns; the other direction, woken by
// the closing, ends by itself. Nothing is reported. Bytes between two plain
// connections move inside the kernel where the system can.
asio::awaitable<void> pipeAndClose(std::unique_ptr<Conn> client, std::unique_ptr<Conn> backend);

}  // namespace wc
