/*
 * Lets client connections resume earlier TLS sessions, found again by key. tieToCache attaches a
 * cache and key to an SSL and offers it a usable stored session; when the library later reports a
 * new session, the callback set by keepSessionsInCaches follows that tie to store it. An SSL
 * without a tie stores nothing here.
 */
#include "tls/session_cache.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace wc {
namespace {

// What a tied connection knows of its cache.
struct Tie {
    SessionCache* cache;
    std::string key;
};

int tieIndex() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Tie*>(ptr); });
    return index;
}

Tie* tieOf(const SSL* ssl) {
    return static_cast<Tie*>(SSL_get_ex_data(ssl, tieIndex()));
}

bool withinLifetime(const SSL_SESSION* session) {
    const auto now = static_cast<long>(std::time(nullptr));
    // A session made at 1000 with a timeout of 300 passes at 1299 and fails at 1300.
    return SSL_SESSION_is_resumable(session) == 1 &&
           now < SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session);
}

bool peerStillValid(const SSL_SESSION* session) {
    X509* peer = SSL_SESSION_get0_peer(const_cast<SSL_SESSION*>(session));
    // A comparison that fails gives 0, so an unreadable expiry counts as expired.
    return !peer || X509_cmp_current_time(X509_get0_notAfter(peer)) > 0;
}

// The library's new-session callback: 1 says the reference is taken.
int keepNewSession(SSL* ssl, SSL_SESSION* session) {
    Tie* tie = tieOf(ssl);
    if (!tie) return 0;
    // The key is copied, as a TLS 1.3 connection may receive several tickets, each replacing the
    // last.
    tie->cache->keep(tie->key, SslSessionPtr(session));
    return 1;
}

}  // namespace

SSL_SESSION* SessionCache::find(std::string_view key) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [key](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) return nullptr;
    SSL_SESSION* session = it->session.get();
    if (withinLifetime(session) && (!checkValidity_ || peerStillValid(session))) return session;
    entries_.erase(it);
    return nullptr;
}

void SessionCache::keep(std::string key, SslSessionPtr session) {
    // Dropping the key first keeps a replacement in a full cache from evicting another entry.
    drop(key);
    if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
    entries_.push_back({std::move(key), std::move(session)});
}

void SessionCache::drop(std::string_view key) {
    std::erase_if(entries_, [key](const Entry& e) { return e.key == key; });
}

void keepSessionsInCaches(SSL_CTX* ctx) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keepNewSession);
}

Error tieToCache(SSL* ssl, SessionCache& cache, std::string key) {
    // Looked up before the key is moved into the tie; the cache still owns the result, and
    // SSL_set_session takes its own reference.
    SSL_SESSION* kept = cache.find(key);
    auto tie = std::make_unique<Tie>(Tie{&cache, std::move(key)});
    if (SSL_set_ex_data(ssl, tieIndex(), tie.get()) != 1)
        return makeError(takeOsslError("cannot keep the session cache"));
    static_cast<void>(tie.release());  // the SSL's now, freed with it
    if (kept && SSL_set_session(ssl, kept) != 1)
        return makeError(takeOsslError("cannot resume the session"));
    return {};
}

void dropTiedSession(const SSL* ssl) {
    if (Tie* tie = tieOf(ssl)) tie->cache->drop(tie->key);
}

}  // namespace wc
