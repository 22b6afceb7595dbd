// The PROXY protocol on a tunnel's connections: the header a listener with
// accept-proxy takes from its client before anything else, and the header a
// connect side with proxy-protocol sends its backend before anything else.
// The header's bytes themselves are proxy/header.hpp's.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "config/model.hpp"
#include "proxy/header.hpp"
#include "tunnel/conn.hpp"

namespace wc {

// A client connection's two ends as a PROXY header names them: the client's
// address and the address it connected to.
struct ClientEnds {
    ProxyAddress source, destination;
};

// The socket's own ends: its peer's address and its local one. Fails when the
// socket has no peer (any longer).
Result<ClientEnds> socketEnds(const Socket& sock);

// Reads the PROXY header, either version, at the start of `sock`, taking
// exactly its bytes from the socket: what follows (a TLS ClientHello, the
// first relayed bytes) stays there for the next reader. Gives the ends the
// header names, or the socket's own for a header that names none (LOCAL,
// UNKNOWN). Fails when the bytes cannot begin a valid header (the parser's
// reason), and when the stream ends or fails first. It waits as long as it
// takes: the caller bounds it by closing the socket (deadline.hpp Deadline).
Task<Result<ClientEnds>> receiveProxyHeader(Socket& sock);

// The TLVs that tell a backend about the client's TLS session, once its
// handshake is done: the protocol agreed by ALPN and the server name asked
// for, where there are any, and the SSL TLV (the version, whether a
// certificate came and was verified, its subject's CN).
ProxyTlvs sessionTlvs(const SSL* ssl);

// The header of `version` for `ends`; a version 2 header carries `tlvs` too.
// Should they make it too long, which only a client certificate's CN can,
// the CN is left out. Nothing for ProxyVersion::None.
Result<std::vector<uint8_t>> proxyHeaderBytes(ProxyVersion version, const ClientEnds& ends,
                                              ProxyTlvs tlvs);

// The header the tunnel sends its backend ahead of everything else: nothing
// when the connect side has no proxy-protocol; else the header for `origin`
// (the ends an incoming header named) or, without one, for the client
// socket's own ends. A version 2 header from a TLS listener carries
// sessionTlvs of the client's finished handshake. Fails, for the connection
// to be closed without a word, when the client socket has no peer any longer.
Result<std::vector<uint8_t>> backendPreface(Conn& client, const Tunnel& tunnel,
                                            std::optional<ClientEnds> origin);

}  // namespace wc
