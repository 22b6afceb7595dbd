// The relay: moves bytes both ways between a client connection and its
// backend connection until either direction ends, then closes both.
#pragma once

#include <memory>

#include "tunnel/conn.hpp"

namespace wc {

// Starts the two directions, which run independently, and returns. When the
// first of them ends (end of stream, or an error on either side) the backend
// connection is closed, then the client connection; the other direction,
// woken by the closing, ends by itself. Nothing is reported. Bytes between two
// plain connections move inside the kernel where the system can.
//
// The relay is driven by the readiness of its connections rather than by a
// waiting task: an idle relay then costs its two pending waits and nothing
// else, no suspended frames.
void pipeAndClose(std::unique_ptr<Conn> client, std::unique_ptr<Conn> backend);

}  // namespace wc
