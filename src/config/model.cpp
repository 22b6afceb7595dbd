#include "config/model.hpp"

#include <string>

#include "common/secret.hpp"

namespace wc {
namespace {

void wipePairs(List<CertKeyPair>& pairs) noexcept {
    if (!pairs) return;
    for (CertKeyPair& pair : *pairs) {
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

std::string Config::String() const {
    return encodeConfig(*this, Form::Internal, "    ");
}

}  // namespace wc
