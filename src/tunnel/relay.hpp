// The relay: moves bytes both ways between a client connection and its
// backend connection until either direction ends, then closes both.
//
// A connection's life, accept to close, file by file:
//  1. tunnel.cpp, initTunnel: the tunnel task opens its listener
//     (listener.cpp listenTcp) and accepts (acceptConnections) on its own
//     event loop until a reload removes the tunnel (daemon/reload.cpp), pausing
//     while the tunnel holds its max-connections (gate.cpp) and backing off
//     after a failed accept; Listener::accept (listener.cpp) takes each
//     connection with accept4 as an AcceptedSocket, on no loop yet.
//  2. event/workers.hpp: the next worker in turn (Workers::loop) runs the
//     connection task (tunnel.cpp, adoptAndServe), which makes the client's
//     Conn on that worker's loop with adoptTcp: a TcpConn (tcp_conn.cpp),
//     made a TlsConn (tls_conn.cpp serverTls) whose server handshake has not
//     run yet when the tunnel's share at the accept holds a TLS context.
//  3. tunnel.cpp, handleConn: opens the client (openClient) within the
//     tunnel's handshake limit, one deadline for the whole opening
//     (deadline.hpp Deadline, on the worker's sweep): with accept-proxy the
//     client's PROXY header (proxy_io.cpp receiveProxyHeader), then a TLS
//     client's handshake; a failed one closes the client connection,
//     reported only when the tunnel asks (handshake_log.cpp). Then it dials
//     the backend (dial.cpp dialTcp, or tls_conn.cpp dialTls with its client
//     handshake), within the tunnel's timeout, a Deadline of its own
//     (dial.cpp boundDial). A failed dial is reported and closes the client
//     connection. With
//     proxy-protocol the dial writes the PROXY header first (proxy_io.cpp
//     backendPreface).
//  4. relay.cpp, pipeAndClose: the two directions, each a pump driven by
//     readiness callbacks (event/loop.hpp), moving small messages through a lent
//     buffer and bulk, between plain connections, through a pipe
//     (platform/zero_copy.cpp), else through larger lent buffers, by the Conn
//     interface (a TlsConn's session writes through gather_bio.cpp).
//  5. relay.cpp: the first direction to end, or the idle limit on the
//     worker's sweep, closes the backend connection, then the client
//     connection (a TlsConn sends close_notify if it can); the other
//     direction, woken by the closing, ends too, and the relay frees both
//     connections when neither direction holds it any longer, and gives the
//     connection's place in the tunnel's count back.
#pragma once

#include <cstdint>
#include <memory>

#include "event/sweep.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/gate.hpp"

namespace wc {

// What a relay is given besides its two connections.
struct RelayOptions {
    // The idle limit: the relay ends, as when a direction ends, once no byte
    // has moved either way for `idleSeconds` (0: never). The sweep, that of
    // the relay's worker, watches it.
    Sweep* sweep = nullptr;
    int32_t idleSeconds = 0;
    // The end of one direction is passed on as the end of that direction
    // alone (a TCP end of the write side, close_notify on a TLS side), and
    // the relay ends once both have ended.
    bool halfClose = false;
    // Given back once both connections are freed.
    ConnectionGate::Ticket ticket;
};

// Starts the two directions, which run independently, and returns. When the
// first of them ends (end of stream, or an error on either side) the backend
// connection is closed, then the client connection; the other direction,
// woken by the closing, ends by itself. Nothing is reported. Small messages
// are copied with one read and one write each; once a direction moves bulk,
// its bytes move inside the kernel where both connections are plain and the
// system can. The connections' handshakes have succeeded.
//
// The relay is driven by the readiness of its connections rather than by a
// waiting task: an idle relay then costs its two recorded waits and nothing
// else, no suspended frames and no buffer (and with an idle limit, its entry
// in the sweep). Every chunk read, and every wait for room that ends, counts
// as a move for the idle limit.
void pipeAndClose(std::unique_ptr<Conn> client, std::unique_ptr<Conn> backend,
                  RelayOptions options = {});

}  // namespace wc
