// The backend sessions a worker keeps: which are offered, which are dropped,
// and the bound on how many it keeps.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tls/session_cache.hpp"

namespace wc {
namespace {

// A session as a backend's handshake leaves it: resumable by its id, begun
// `age` seconds ago, for `lifetime` seconds.
SslSessionPtr session(long age, long lifetime, bool resumable = true) {
    SslSessionPtr s(SSL_SESSION_new());
    static const unsigned char id[] = "0123456789abcdef";
    if (resumable) SSL_SESSION_set1_id(s.get(), id, sizeof id - 1);
    SSL_SESSION_set_time(s.get(), static_cast<long>(std::time(nullptr)) - age);
    SSL_SESSION_set_timeout(s.get(), lifetime);
    return s;
}

TEST(SessionCache, OffersOnlyWhatMayResume) {
    struct Case {
        const char* what;
        long age, lifetime;
        bool resumable, offered;
    };
    const Case cases[] = {
        {"fresh", 0, 300, true, true},
        {"near its end", 290, 300, true, true},
        {"past its lifetime", 301, 300, true, false},
        {"never resumable", 0, 300, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionCache cache(true);
        SSL_SESSION* kept = session(c.age, c.lifetime, c.resumable).release();
        cache.keep("backend", SslSessionPtr(kept));
        EXPECT_EQ(cache.find("backend"), c.offered ? kept : nullptr);
        EXPECT_EQ(cache.find("other"), nullptr);
        // One not offered is gone, not offered later either.
        EXPECT_EQ(cache.find("backend") != nullptr, c.offered);
    }
}

TEST(SessionCache, NewestPerKeyAndBounded) {
    SessionCache cache(false);
    SSL_SESSION* first = session(0, 300).release();
    SSL_SESSION* second = session(0, 300).release();
    cache.keep("a", SslSessionPtr(first));
    cache.keep("a", SslSessionPtr(second));
    EXPECT_EQ(cache.find("a"), second);
    // More keys than it holds push the oldest out.
    for (std::size_t i = 0; i < SessionCache::kCapacity; ++i)
        cache.keep("b" + std::to_string(i), session(0, 300));
    EXPECT_EQ(cache.find("a"), nullptr);
    EXPECT_NE(cache.find("b0"), nullptr);
    cache.drop("b0");
    EXPECT_EQ(cache.find("b0"), nullptr);
    EXPECT_NE(cache.find("b1"), nullptr);
}

}  // namespace
}  // namespace wc
