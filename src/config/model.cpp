#include "config/model.hpp"

#include <sys/un.h>

#include <string>

#include "common/secret.hpp"
#include "platform/socket.hpp"

namespace wc {
namespace {

void wipePairs(List<CertKeyPair>& pairs) noexcept {
    // An absent list is legal and holds nothing to wipe.
    if (!pairs) return;
    for (CertKeyPair& pair : *pairs) {
        // CertPem is left alone, since a certificate is public.
        wipe(pair.KeyPem);
        wipe(pair.Passphrase);
    }
}

}  // namespace

std::string Tunnel::Name() const {
    return "<" + Listen.Addr + ":" + std::to_string(Listen.Port) + " -> " + Connect.Addr + ":" +
           std::to_string(Connect.Port) + ">";
}

void wipeSecrets(Tunnel& tunnel) noexcept {
    wipePairs(tunnel.Listen.Certs);
    wipePairs(tunnel.Connect.Certs);
    if (tunnel.Listen.TicketKeyText) wipe(*tunnel.Listen.TicketKeyText);
}

Error checkStatusListen(const StatusListen& status, const std::string& where) {
    const auto at = [&](std::string_view key) {
        return " at \"" + where + "." + std::string(key) + "\"";
    };
    if (status.Path && (status.Addr || status.Port))
        return makeError("\"path\" given with \"address\" or \"port\" at \"" + where + "\"");
    if (status.Path) {
        const std::string& path = *status.Path;
        if (path.empty() || path.front() != '/')
            return makeError("string " + encodeJsonString(path) + " is not an absolute path" +
                             at("path"));
        if (path.size() >= sizeof(sockaddr_un::sun_path))
            return makeError("string " + encodeJsonString(path) + " is longer than " +
                             std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes" +
                             at("path"));
        return {};
    }
    if (!status.Addr || !status.Port)
        return makeError("neither \"path\" nor both \"address\" and \"port\" at \"" + where + "\"");
    if (!platform::SocketAddress::parse(*status.Addr, 0))
        return makeError("string " + encodeJsonString(*status.Addr) +
                         " is not a numeric IP address" + at("address"));
    if (*status.Port < 1 || *status.Port > 65535)
        return makeError("number " + std::to_string(*status.Port) +
                         " is out of the range 1 to 65535" + at("port"));
    return {};
}

std::string Config::String() const {
    return encodeConfig(*this, Form::Internal, "    ");
}

}  // namespace wc
