// The JSON keys of the configuration records, shared by the reader and the
// writer so that both follow one table: `eachField(record, form, f)` calls
// `f(key, field)` for every field of the record in its written order, leaving
// out the embedded file texts in the external form. It works on const and
// non-const records alike.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "config/model.hpp"

namespace wc::json_fields {

template <class R, class T>
concept Like = std::same_as<std::remove_const_t<R>, T>;

template <class T>
inline constexpr bool isRecord =
    std::is_same_v<T, Config> || std::is_same_v<T, Tunnel> || std::is_same_v<T, TCPListen> ||
    std::is_same_v<T, TCPConnect> || std::is_same_v<T, CertKeyPair> ||
    std::is_same_v<T, CertItem> || std::is_same_v<T, StatusListen>;

template <class T>
inline constexpr bool isList = false;
template <class T>
inline constexpr bool isList<List<T>> = true;
template <class T>
inline constexpr bool isList<ExtensionList<T>> = true;

template <class T>
inline constexpr bool isExtension = false;
template <class T>
inline constexpr bool isExtension<Extension<T>> = !isList<Extension<T>>;
template <class T>
inline constexpr bool isExtension<ExtensionList<T>> = true;

// An extension key that holds a whole record.
template <class T>
inline constexpr bool isRecordExtension = false;
template <class T>
inline constexpr bool isRecordExtension<Extension<T>> = isRecord<T>;

// The texts of the proxy-protocol key, by ProxyVersion value.
inline constexpr std::string_view kProxyVersionNames[] = {"", "v1", "v2"};

inline bool internal(Form form) {
    return form == Form::Internal;
}

template <Like<CertKeyPair> R, class F>
void eachField(R& r, Form form, F&& f) {
    f("cert", r.CertFile);
    f("key", r.KeyFile);
    if (internal(form)) {
        f("cert_pem", r.CertPem);
        f("key_pem", r.KeyPem);
    }
    f("passphrase", r.Passphrase);
}

template <Like<CertItem> R, class F>
void eachField(R& r, Form, F&& f) {
    f("cert", r.CertFile);
    f("cert_pem", r.CertPem);
}

template <Like<TCPListen> R, class F>
void eachField(R& r, Form form, F&& f) {
    f("address", r.Addr);
    f("port", r.Port);
    f("certs", r.Certs);
    f("client-auth", r.ClientAuth);
    f("client-verify", r.ClientVerify);
    f("ca", r.CACerts);
    if (internal(form)) {
        f("ca_pem", r.CADatas);
    }
    f("crl", r.CRLFiles);
    if (internal(form)) {
        f("crl_pem", r.CRLDatas);
    }
    f("custom", r.Custom);
    f("handshake-timeout", r.HandshakeTimeout);
    f("max-connections", r.MaxConnections);
    f("accept-proxy", r.AcceptProxy);
    f("ticket-keys", r.TicketKeyFile);
    if (internal(form)) {
        f("ticket-keys_text", r.TicketKeyText);
    }
}

template <Like<TCPConnect> R, class F>
void eachField(R& r, Form form, F&& f) {
    f("address", r.Addr);
    f("port", r.Port);
    f("timeout", r.Timeout);
    f("tls", r.ConnectTLS);
    f("server-name", r.ServerName);
    f("certs", r.Certs);
    f("server-verify", r.ServerVerify);
    f("ca", r.CACerts);
    if (internal(form)) {
        f("ca_pem", r.CADatas);
    }
    f("crl", r.CRLFiles);
    if (internal(form)) {
        f("crl_pem", r.CRLDatas);
    }
    f("custom", r.Custom);
    f("proxy-protocol", r.ProxyProtocol);
    f("resume-sessions", r.ResumeSessions);
}

template <Like<Tunnel> R, class F>
void eachField(R& r, Form, F&& f) {
    f("listen", r.Listen);
    f("connect", r.Connect);
    f("idle-timeout", r.IdleTimeout);
    f("log-handshake-failures", r.LogHandshakeFailures);
    f("half-close", r.HalfClose);
}

template <Like<StatusListen> R, class F>
void eachField(R& r, Form, F&& f) {
    f("address", r.Addr);
    f("port", r.Port);
    f("path", r.Path);
}

template <Like<Config> R, class F>
void eachField(R& r, Form, F&& f) {
    f("user", r.User);
    f("group", r.Group);
    f("tunnels", r.Tunnels);
    f("reload-on-change", r.ReloadOnChange);
    f("status", r.Status);
}

}  // namespace wc::json_fields
