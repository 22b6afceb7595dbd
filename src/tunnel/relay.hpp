// The relay: moves bytes both ways between a client connection and its
// backend connection until either direction ends, then closes both without
// losing what either peer was sent.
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
//  5. relay.cpp: the first direction to end (with half-close, the second),
//     or the idle limit on the worker's sweep, ends the relay: each direction
//     writes out what it read and the end of the stream (close_notify, a
//     TCP end of the write side), then drops what its source still sends
//     until the source ends or its peer has acknowledged everything; a
//     failure, or a close past its bound, resets both connections instead.
//     The last direction done closes both connections and gives the
//     connection's place in the tunnel's count back.
#pragma once

#include <cstdint>
#include <memory>

#include "event/sweep.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/gate.hpp"
#include "tunnel/metrics.hpp"

namespace wc {

// What a relay is given besides its two connections.
struct RelayOptions {
    // The idle limit: the relay ends, as when a direction ends, once no byte
    // has moved either way for `idleSeconds` (0: never); with a sweep, it
    // bounds the close too. The sweep, that of
    // the relay's worker, watches it.
    Sweep* sweep = nullptr;
    int32_t idleSeconds = 0;
    // The end of one direction is passed on as the end of that direction
    // alone (a TCP end of the write side, close_notify on a TLS side), and
    // the relay ends once both have ended.
    bool halfClose = false;
    // Given back once both connections are freed.
    ConnectionGate::Ticket ticket;
    // Where the relay counts how it ended and the bytes it read, chunk by
    // chunk, from each side for the other; null: nowhere.
    TunnelMetricsPtr metrics = nullptr;
};

// Starts the two directions, which run independently, and returns. When the
// first of them ends in order (without half-close; with it, once both have)
// the relay ends: every byte read from one peer reaches the other, each peer
// gets the end of its stream, and both connections close once their peers
// have taken everything or ended too, within a few seconds (never more than
// the idle limit). A failure on either side (a reset, a broken session), an
// idle limit that finds bytes undelivered, or a close that runs out of time
// cuts both connections: a reset, no close_notify. Nothing is reported.
// Small messages are copied with one read and one write each; once a
// direction moves bulk, its bytes move inside the kernel where both
// connections are plain and the system can. The connections' handshakes
// have succeeded.
//
// The relay is driven by the readiness of its connections rather than by a
// waiting task: an idle relay then costs its two recorded waits and nothing
// else, no suspended frames and no buffer (and with an idle limit, its entry
// in the sweep). Every chunk read, every wait for room that ends, and a
// destination that has sent data within the limit while the relay waits
// for its room count as moves for the idle limit.
void pipeAndClose(std::unique_ptr<Conn> client, std::unique_ptr<Conn> backend,
                  RelayOptions options = {});

}  // namespace wc
