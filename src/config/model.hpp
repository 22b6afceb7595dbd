// The configuration records and their JSON form.
//
// One set of records serves both forms of the configuration: the internal
// form (what the program runs from, with the embedded certificate, key and CA
// texts) and the external form (the configuration as the user writes it, used
// by the configuration display). The external form is the same records read
// and written without the keys "cert_pem", "key_pem" and "ca_pem".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wc {

// A JSON list that is either absent (never given, or null) or present.
template <class T>
using List = std::optional<std::vector<T>>;

// A key that goes beyond the original configuration format: absent unless the
// file sets it, and then neither listed nor handed over, so that a
// configuration without it reads, lists and hands over as it always did.
// Integer extensions are counts and seconds: never negative.
template <class T>
using Extension = std::optional<T>;

// A list key of that kind: unlike a List, absent is not written (not even
// as null).
template <class T>
struct ExtensionList : List<T> {
    using List<T>::List;
    using List<T>::operator=;
    bool operator==(const ExtensionList&) const = default;
};

// What a tunnel sends its backend before any other byte.
enum class ProxyVersion { None, V1, V2 };

struct CertKeyPair {
    std::string CertFile;    // "cert"
    std::string KeyFile;     // "key"
    std::string CertPem;     // "cert_pem" (internal form only)
    std::string KeyPem;      // "key_pem" (internal form only)
    std::string Passphrase;  // "passphrase"
    bool operator==(const CertKeyPair&) const = default;
};

struct CertItem {
    std::string CertFile;  // "cert"
    std::string CertPem;   // "cert_pem"
    bool operator==(const CertItem&) const = default;
};

struct TCPListen {
    std::string Addr;                     // "address"
    int32_t Port = 0;                     // "port"
    List<CertKeyPair> Certs;              // "certs"
    std::string ClientAuth;               // "client-auth"
    std::string ClientVerify;             // "client-verify"
    List<std::string> CACerts;            // "ca"
    List<CertItem> CADatas;               // "ca_pem" (internal form only)
    ExtensionList<std::string> CRLFiles;  // "crl"
    ExtensionList<CertItem> CRLDatas;     // "crl_pem" (internal form only)
    std::string Custom;                   // "custom"

    Extension<int32_t> HandshakeTimeout;  // "handshake-timeout", seconds, 0 = none
    Extension<int32_t> MaxConnections;    // "max-connections", 0 = no limit
    Extension<bool> AcceptProxy;          // "accept-proxy"

    // The session-ticket key file, and the keys it held when it was read.
    Extension<std::string> TicketKeyFile;  // "ticket-keys"
    Extension<std::string> TicketKeyText;  // "ticket-keys_text" (internal form only)

    // Seconds a TLS client has to complete its handshake (and a PROXY header
    // to arrive); 0 = no limit.
    int32_t handshakeTimeoutSeconds() const { return HandshakeTimeout.value_or(60); }
    int32_t maxConnections() const { return MaxConnections.value_or(0); }
    bool acceptProxy() const { return AcceptProxy.value_or(false); }
    bool operator==(const TCPListen&) const = default;
};

struct TCPConnect {
    std::string Addr;                     // "address"
    int32_t Port = 0;                     // "port"
    int32_t Timeout = 0;                  // "timeout"
    bool ConnectTLS = false;              // "tls"
    std::string ServerName;               // "server-name"
    List<CertKeyPair> Certs;              // "certs"
    std::string ServerVerify;             // "server-verify"
    List<std::string> CACerts;            // "ca"
    List<CertItem> CADatas;               // "ca_pem" (internal form only)
    ExtensionList<std::string> CRLFiles;  // "crl"
    ExtensionList<CertItem> CRLDatas;     // "crl_pem" (internal form only)
    std::string Custom;                   // "custom"

    Extension<ProxyVersion> ProxyProtocol;  // "proxy-protocol": "v1", "v2" or ""
    Extension<bool> ResumeSessions;         // "resume-sessions"

    ProxyVersion proxyVersion() const { return ProxyProtocol.value_or(ProxyVersion::None); }
    bool resumeSessions() const { return ResumeSessions.value_or(false); }
    bool operator==(const TCPConnect&) const = default;
};

struct Tunnel {
    TCPListen Listen;    // "listen"
    TCPConnect Connect;  // "connect"

    Extension<int32_t> IdleTimeout;        // "idle-timeout", seconds, 0 = none
    Extension<bool> LogHandshakeFailures;  // "log-handshake-failures"
    Extension<bool> HalfClose;             // "half-close"

    int32_t idleTimeoutSeconds() const { return IdleTimeout.value_or(0); }
    bool logHandshakeFailures() const { return LogHandshakeFailures.value_or(false); }
    bool halfClose() const { return HalfClose.value_or(false); }

    // "<listen address:port -> connect address:port>", addresses as written.
    std::string Name() const;
    bool operator==(const Tunnel&) const = default;
};

// Overwrites the key texts and pass phrases of both sides of the record, and
// the listen side's ticket keys, with zeros, for a record whose memory is
// about to go.
void wipeSecrets(Tunnel& tunnel) noexcept;

// Where the status endpoint listens: a TCP address and port, or a unix
// socket's path, one or the other (checked as the record is read).
struct StatusListen {
    Extension<std::string> Addr;  // "address", a numeric IP address
    Extension<int32_t> Port;      // "port", 1 to 65535
    Extension<std::string> Path;  // "path", absolute

    bool unixSocket() const { return Path.has_value(); }
    bool operator==(const StatusListen&) const = default;
};

// Why a status endpoint record cannot be used, in the reader's words, with
// `where` its place in the text; none when it can.
Error checkStatusListen(const StatusListen& status, const std::string& where);

struct Config {
    std::string User;      // "user"
    std::string Group;     // "group"
    List<Tunnel> Tunnels;  // "tunnels"

    Extension<bool> ReloadOnChange{};  // "reload-on-change"
    Extension<StatusListen> Status{};  // "status"

    bool reloadOnChange() const { return ReloadOnChange.value_or(false); }

    // The record as JSON indented by four spaces per level (internal form).
    std::string String() const;
    bool operator==(const Config&) const = default;
};

enum class Form { Internal, External };

// Reads JSON text into `cfg` by the configuration reading rules: one object
// (or null, which changes nothing) and nothing after it but white space; keys
// matched without regard to case; unknown keys ignored; a repeated key decoded
// again over the same field. The error text names the place of a value of the
// wrong type ("tunnels[0].listen.port") or the byte of a syntax error. On
// failure `cfg` may be partly filled.
Error decodeConfig(std::string_view text, Config& cfg, Form form);

// Writes the record as JSON by the configuration writing rules. An empty
// indent gives the compact layout; otherwise every member and element stands
// on a line of its own, indented by `indent` per level, with ": " between key
// and value and empty lists written [] in place.
std::string encodeConfig(const Config& cfg, Form form, std::string_view indent);

// A JSON string literal by the writing rules (quotes included).
std::string encodeJsonString(std::string_view s);

}  // namespace wc
