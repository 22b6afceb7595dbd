#include "tunnel/proxy_io.hpp"

#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/nonblocking.hpp"
#include "tls/context.hpp"
#include "tunnel/tls_conn.hpp"

namespace wc {
namespace {

Error headerError(std::string_view why) {
    return makeError("PROXY header: " + std::string(why));
}

// The first CN of the certificate's subject, in UTF-8.
std::optional<std::string> commonName(X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return std::nullopt;
    unsigned char* text = nullptr;
    const int len =
        ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (len < 0) return std::nullopt;
    std::string cn(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
    OPENSSL_free(text);
    return cn;
}

// What the SSL TLV's `verify` says of a certificate the client presented:
// zero when it was verified. A listener that takes any certificate
// (client-auth request or any, without pinning) verified nothing, though the
// library reports success.
uint32_t verifyResult(const SSL* ssl) {
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) return static_cast<uint32_t>(result);
    return checksPeerCertificates(ssl) ? 0 : X509_V_ERR_CERT_UNTRUSTED;
}

}  // namespace

Result<ClientEnds> socketEnds(const Socket& sock) {
    const int fd = sock.fd();
    sockaddr_storage peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
        return *makeError("client address: " +
                          std::error_code(errno, std::system_category()).message());
    }
    return ClientEnds{proxyAddress(peer), proxyAddress(local)};
}

Task<Result<ClientEnds>> receiveProxyHeader(Socket& sock) {
    const int fd = sock.fd();
    // The bytes taken so far, all of them the header's: each look at what
    // has arrived takes it all while the header is incomplete, so that the
    // next wait is for new bytes, and only the header's rest once it is
    // complete.
    std::vector<uint8_t> header(kProxyMaxHeader);
    std::size_t taken = 0;
    for (;;) {
        const std::span<char> room(reinterpret_cast<char*>(header.data()) + taken,
                                   header.size() - taken);
        const platform::Moved seen = platform::nonBlocking(
            [&] { return ::recv(fd, room.data(), room.size(), MSG_PEEK | MSG_DONTWAIT); });
        if (seen.wouldBlock()) {
            sock.blocked(Direction::Read);
            const std::error_code ec = co_await sock.wait(Direction::Read);
            if (ec) co_return *headerError(ec.message());
            continue;
        }
        if (seen.error) co_return *headerError(seen.error.message());
        if (seen.bytes == 0) co_return *headerError("connection closed");

        const ProxyParse parse = parseProxyHeader(std::span(header).first(taken + seen.bytes));
        if (parse.status == ProxyStatus::Invalid) co_return *headerError(parse.reason);
        const std::size_t want =
            parse.status == ProxyStatus::Done ? parse.length - taken : seen.bytes;
        // The bytes just seen are there to be taken: nobody else reads the
        // socket.
        const platform::Moved in = platform::receiveSome(fd, room.first(want));
        if (in.error || in.bytes != want) co_return *headerError("connection failed");
        taken += want;
        if (parse.status != ProxyStatus::Done) continue;
        if (!parse.header.proxied) co_return socketEnds(sock);
        co_return ClientEnds{parse.header.source, parse.header.destination};
    }
}

ProxyTlvs sessionTlvs(const SSL* ssl) {
    ProxyTlvs tlvs;
    const unsigned char* alpn = nullptr;
    unsigned alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    if (alpnLength > 0) tlvs.alpn.emplace(reinterpret_cast<const char*>(alpn), alpnLength);
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        tlvs.authority = name;

    ProxySsl& info = tlvs.ssl.emplace();
    info.client = kPp2ClientSsl;
    info.version = SSL_get_version(ssl);
    // A resumed session has its certificate from the handshake that made it.
    if (X509* cert = SSL_get0_peer_certificate(ssl)) {
        info.client |= kPp2ClientCertSess;
        if (!SSL_session_reused(ssl)) info.client |= kPp2ClientCertConn;
        info.verify = verifyResult(ssl);
        info.cn = commonName(cert);
    }
    return tlvs;
}

Result<std::vector<uint8_t>> proxyHeaderBytes(ProxyVersion version, const ClientEnds& ends,
                                              ProxyTlvs tlvs) {
    if (version == ProxyVersion::None) return std::vector<uint8_t>{};
    if (version == ProxyVersion::V1) {
        const std::string line = encodeProxyV1(ends.source, ends.destination);
        return std::vector<uint8_t>(line.begin(), line.end());
    }
    Result<std::vector<uint8_t>> header = encodeProxyV2(ends.source, ends.destination, tlvs);
    if (!header && tlvs.ssl && tlvs.ssl->cn) {
        // The CN is the client's to choose, and the only TLV that can grow
        // past the header's limit (a server name and an ALPN protocol fit in
        // 255 bytes each): the header goes without it.
        tlvs.ssl->cn.reset();
        header = encodeProxyV2(ends.source, ends.destination, tlvs);
    }
    return header;
}

Result<std::vector<uint8_t>> backendPreface(Conn& client, const Tunnel& tunnel,
                                            std::optional<ClientEnds> origin) {
    const ProxyVersion version = tunnel.Connect.proxyVersion();
    if (version == ProxyVersion::None) return std::vector<uint8_t>{};
    if (!origin) {
        Result<ClientEnds> own = socketEnds(client.socket());
        if (!own) return *own.error();
        origin = *own;
    }
    ProxyTlvs tlvs;
    if (const auto* tls = dynamic_cast<const TlsConn*>(&client); tls && version == ProxyVersion::V2)
        tlvs = sessionTlvs(tls->session());
    return proxyHeaderBytes(version, *origin, std::move(tlvs));
}

}  // namespace wc
