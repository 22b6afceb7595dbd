// Owning handles for OpenSSL objects and the texts of OpenSSL failures,
// shared by the TLS modules and by the tunnel engine that drives SSL objects.
//
// Driving an SSL from ServerContext::newSession or ClientSettings::newSession
// on a non-blocking descriptor: call SSL_do_handshake (or SSL_read /
// SSL_write, which run the handshake first), and on SSL_ERROR_WANT_READ or
// SSL_ERROR_WANT_WRITE wait for that readiness and call again with the same
// arguments. OpenSSL keeps its failures in a queue per thread, and
// SSL_get_error reads it: call ERR_clear_error() before each such call on a
// thread that serves many connections. A failed handshake's text comes from
// handshakeError (tls/context.hpp).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wc {

template <auto Free>
struct OsslFree {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

using X509Ptr = std::unique_ptr<X509, OsslFree<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, OsslFree<X509_CRL_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OsslFree<X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<BIO_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OsslFree<SSL_free>>;

// Hands `object` to the context, which destroys it when it is freed, and
// gives its address. One object of each type per context.
template <class T>
T* attachToContext(SSL_CTX* ctx, std::unique_ptr<T> object);

// The object of type T attached to the context, or null.
template <class T>
T* attachedTo(const SSL_CTX* ctx);

// A read-only memory BIO over `text`, which must outlive it.
BioPtr memoryBio(std::string_view text);

// The reason of the oldest failure queued on this thread, or `fallback` when
// none is queued. Empties the thread's queue either way, so that a stale entry
// never misleads a later SSL_get_error on this thread.
std::string takeOsslError(std::string_view fallback);

namespace detail {
template <class T>
int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<T*>(ptr); });
    return index;
}
}  // namespace detail

template <class T>
T* attachToContext(SSL_CTX* ctx, std::unique_ptr<T> object) {
    const int index = detail::contextIndex<T>();
    if (index < 0 || SSL_CTX_set_ex_data(ctx, index, object.get()) != 1) return nullptr;
    return object.release();
}

template <class T>
T* attachedTo(const SSL_CTX* ctx) {
    return static_cast<T*>(SSL_CTX_get_ex_data(ctx, detail::contextIndex<T>()));
}

}  // namespace wc
