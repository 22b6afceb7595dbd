#include "tls/server.hpp"

#include <openssl/evp.h>

#include "common/text.hpp"
#include "tls/context.hpp"
#include "tls/library.hpp"

namespace wc {
namespace {

// The client-certificate modes.
enum class ClientCertMode { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

// By the lower-cased `client-auth` text, not trimmed; anything else is None.
ClientCertMode clientCertMode(std::string_view clientAuth) {
    const std::string mode = toLowerAscii(clientAuth);
    if (mode == "request") return ClientCertMode::Request;
    if (mode == "any") return ClientCertMode::RequireAny;
    if (mode == "optional") return ClientCertMode::VerifyIfGiven;
    if (mode == "required") return ClientCertMode::RequireAndVerify;
    return ClientCertMode::None;
}

// With `pin` set, "optional" yields the same flags as "required": SSL_VERIFY_PEER |
// SSL_VERIFY_FAIL_IF_NO_PEER_CERT.
int verifyMode(ClientCertMode mode, bool pin) {
    switch (mode) {
        case ClientCertMode::None:
            return SSL_VERIFY_NONE;
        case ClientCertMode::Request:
        case ClientCertMode::VerifyIfGiven:
            // The pinning check refuses a client that presents nothing.
            return SSL_VERIFY_PEER | (pin ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
        case ClientCertMode::RequireAny:
        case ClientCertMode::RequireAndVerify:
            return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    // Reached only by a value outside the enumerators, since the switch covers all five.
    return SSL_VERIFY_NONE;
}

// A digest of what decides which clients a listener admits: a session
// resumes only under the same, so that no session from before a reload that
// admits fewer clients (a CA gone, a CRL added, certificates asked for) gets
// around its checks. Instances that share ticket keys resume each other's
// sessions as long as they admit alike.
std::string admissionDigest(const TCPListen& listen, ClientCertMode mode, bool pin) {
    std::string facts = "wirecloak listener";
    auto add = [&facts](std::string_view fact) {
        facts += std::to_string(fact.size());
        facts += ':';
        facts += fact;
    };
    add(std::to_string(static_cast<int>(mode)) + (pin ? "pin" : ""));
    for (const CertItem& item : itemsOf(listen.CADatas))
        add(item.CertPem);
    for (const CertItem& item : itemsOf(listen.CRLDatas))
        add(item.CertPem);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(facts.data(), facts.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(digest), size);
}

Result<std::shared_ptr<const TicketKeys>> ticketKeys(const TCPListen& listen,
                                                     std::shared_ptr<const TicketKeys> previous) {
    if (listen.TicketKeyText) return parseTicketKeys(*listen.TicketKeyText);
    if (previous && previous->own()) return previous;
    return TicketKeys::random();
}

}  // namespace

Result<SslPtr> ServerContext::newSession(int fd) const {
    return makeSession(ctxs_.current(), fd, TlsSide::Server);
}

Result<ServerContext> buildServerContext(const Tunnel& tunnel, TlsReport& report,
                                         std::shared_ptr<const TicketKeys> previous) {
    const TCPListen& listen = tunnel.Listen;
    const ClientCertMode mode = clientCertMode(listen.ClientAuth);
    const bool verifyChain =
        mode == ClientCertMode::VerifyIfGiven || mode == ClientCertMode::RequireAndVerify;
    const bool pin = listen.ClientVerify == "cert";
    const std::span<const CertItem> caItems = itemsOf(listen.CADatas);
    const SideSpec spec{
        .side = TlsSide::Server,
        .tunnel = tunnel.Name(),
        .pairs = itemsOf(listen.Certs),
        .pairFailed = "Failed to load server certificate: %s.",
        .pairsByPosition = false,
        .noPair = "no server certificate could be loaded",
        .caItems = caItems,
        .trust = !caItems.empty() ? Trust::Pool
                 : verifyChain    ? Trust::SystemRoots
                                  : Trust::None,
        .poolFailed = "cannot create the client CA pool",
        .crlItems = verifyChain ? itemsOf(listen.CRLDatas) : std::span<const CertItem>(),
        .verifyMode = verifyMode(mode, pin),
        .verifyChain = verifyChain,
        .peerName = {},
        .nameMissing = false,
        .pin = pin,
        .refusal = "Failed to verify client certificate",
        .custom = listen.Custom,
        .resumable = true,
        .sessionContext = admissionDigest(listen, mode, pin),
    };
    Result<TlsContexts> ctxs = buildContext(spec, report);
    // An invalid custom text stops the listener whatever else was built.
    if (report.invalidCustom) return Result<ServerContext>::fail(report.invalidCustom);
    if (!ctxs) return Result<ServerContext>::fail(ctxs.error());
    Result<std::shared_ptr<const TicketKeys>> keys = ticketKeys(listen, std::move(previous));
    if (!keys) return Result<ServerContext>::fail(keys.error());
    for (std::size_t i = 0; i < ctxs->all().size(); ++i) {
        if (Error err = useTicketKeys(ctxs->all()[i].get(), *keys, libraryContext(i)))
            return Result<ServerContext>::fail(err);
    }
    return ServerContext(std::move(*ctxs));
}

}  // namespace wc
