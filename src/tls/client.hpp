// The TLS side of a tunnel's backend dial. The settings are built once per
// tunnel and shared by its connections (no session is ever resumed); the
// warnings met while building them are kept and printed again for every
// connection, as each connection must report them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/model.hpp"
#include "tls/ossl.hpp"

namespace wc {

class ClientSettings {
  public:
    // Builds the settings from the connect side (`tls` on): the server
    // name, the verification mode by `server-verify`, the client key pairs,
    // the root CA pool, the pinning check ("Failed to verify server
    // certificate") and the connect `custom` text. Problems become the
    // warnings that printWarnings repeats. Fails only when the library
    // cannot make a context.
    static Result<ClientSettings> build(const Tunnel& tunnel);

    // Prints the warnings of the build, in the order they arose. Call once
    // for each accepted connection, before the dial.
    void printWarnings() const;

    // A client-side SSL for the connected descriptor, in connect state, that
    // sends the server name (unless it is an IP address) and verifies the
    // backend as built. Safe from any thread.
    Result<SslPtr> newSession(int fd) const;

  private:
    struct Warning {
        std::string_view tmpl;
        std::string text;
        std::optional<int> position;
        Error err;
    };

    ClientSettings() = default;

    SslCtxPtr ctx_;
    std::string serverName_;  // `server-name` when non-empty, else `address` as written
    std::vector<Warning> warnings_;
};

}  // namespace wc
