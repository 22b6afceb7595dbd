// The pool of name lookups with a resolver of the test's own, whose names
// answer when the test lets them: a slow name holds neither another name
// nor the loop, overlapping lookups of one name share a call, and a fork's
// parking waits for the calls under way and starts no other.
#include <netinet/in.h>

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "event/lookup.hpp"
#include "loop_support.hpp"

namespace wc {
namespace {

using namespace std::chrono_literals;

// A resolver whose names in `held` answer only once let go; every name
// answers 127.0.0.1.
class HeldResolver {
  public:
    explicit HeldResolver(std::set<std::string> held) : held_(std::move(held)) {}

    Resolve resolve() {
        return [this](const std::string& host, bool) {
            std::unique_lock<std::mutex> lock(lock_);
            ++calls_[host];
            changed_.notify_all();
            changed_.wait_for(lock, 10s, [&] { return !held_.contains(host); });
            return LookupAnswer{{platform::SocketAddress::loopbackV4(0)}, {}};
        };
    }
    void letGo(const std::string& host) {
        const std::lock_guard<std::mutex> hold(lock_);
        held_.erase(host);
        changed_.notify_all();
    }
    // Waits until `host` has been asked for `count` times (within 10 s).
    bool asked(const std::string& host, int count = 1) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, 10s, [&] { return calls_[host] >= count; });
    }
    int calls(const std::string& host) {
        const std::lock_guard<std::mutex> hold(lock_);
        return calls_[host];
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    std::map<std::string, int> calls_;
};

// A lookup spawned on the loop; `answered` is ready once its task goes on,
// on the loop's thread.
struct Asked {
    std::promise<LookupAnswer> promise;
    std::future<LookupAnswer> answered = promise.get_future();
};

Task<void> ask(LookupPool& pool, std::string host, Asked& into) {
    LookupAnswer answer = co_await pool.lookUp(std::move(host), false);
    EXPECT_NE(EventLoop::current(), nullptr);
    into.promise.set_value(std::move(answer));
}

void start(test::Loop& loop, LookupPool& pool, const std::string& host, Asked& into) {
    loop.call([&] { spawn(ask(pool, host, into)); });
}

TEST(LookupPool, SlowNameHoldsNeitherAnotherNameNorTheLoop) {
    HeldResolver resolver({"slow.test"});
    test::Loop loop;  // outlives the pool, whose threads post to it
    LookupPool pool(2, resolver.resolve());
    Asked slow, fast;
    start(loop, pool, "slow.test", slow);
    ASSERT_TRUE(resolver.asked("slow.test"));
    start(loop, pool, "fast.test", fast);
    ASSERT_EQ(fast.answered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fast.answered.get().addresses.size(), 1u);
    // The loop goes on meanwhile.
    EXPECT_EQ(loop.call([] { return 7; }), 7);
    EXPECT_EQ(slow.answered.wait_for(0s), std::future_status::timeout);
    resolver.letGo("slow.test");
    ASSERT_EQ(slow.answered.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(slow.answered.get().error);
}

TEST(LookupPool, OverlappingLookupsOfOneNameShareACall) {
    HeldResolver resolver({"slow.test"});
    test::Loop loop;  // outlives the pool, whose threads post to it
    // Two threads: the other name is answered only if the first name's
    // waiters do not each take one.
    LookupPool pool(2, resolver.resolve());
    Asked first, second, third, other;
    start(loop, pool, "slow.test", first);
    ASSERT_TRUE(resolver.asked("slow.test"));
    start(loop, pool, "slow.test", second);
    start(loop, pool, "slow.test", third);
    start(loop, pool, "other.test", other);
    ASSERT_EQ(other.answered.wait_for(10s), std::future_status::ready);
    resolver.letGo("slow.test");
    for (Asked* asked : {&first, &second, &third}) {
        ASSERT_EQ(asked->answered.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(asked->answered.get().addresses.size(), 1u);
    }
    EXPECT_EQ(resolver.calls("slow.test"), 1);
}

TEST(LookupPool, ParkingWaitsForTheCallsUnderWayAndStartsNoOther) {
    HeldResolver resolver({"slow.test", "later.test"});
    test::Loop loop;  // outlives the pool, whose threads post to it
    LookupPool pool(2, resolver.resolve());
    Asked slow, later;
    start(loop, pool, "slow.test", slow);
    ASSERT_TRUE(resolver.asked("slow.test"));
    std::future<void> parked = std::async(std::launch::async, [&] { pool.park(); });
    EXPECT_EQ(parked.wait_for(200ms), std::future_status::timeout);
    resolver.letGo("slow.test");
    ASSERT_EQ(parked.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(slow.answered.wait_for(10s), std::future_status::ready);

    resolver.letGo("later.test");
    start(loop, pool, "later.test", later);
    EXPECT_EQ(later.answered.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(resolver.calls("later.test"), 0);
    pool.resume();
    ASSERT_EQ(later.answered.wait_for(10s), std::future_status::ready);
}

TEST(LookupPool, SystemResolverAndItsWords) {
    const LookupAnswer local = systemResolve("localhost", false);
    ASSERT_FALSE(local.error) << local.error.message();
    ASSERT_FALSE(local.addresses.empty());
    for (const platform::SocketAddress& address : local.addresses)
        EXPECT_TRUE(address.family() == AF_INET || address.family() == AF_INET6);
    EXPECT_EQ(hostNotFound().message(), "Host not found (authoritative)");
    EXPECT_EQ(lookupError(EAI_AGAIN).message(),
              "Host not found (non-authoritative), try again later");
    EXPECT_EQ(lookupError(EAI_MEMORY), std::errc::not_enough_memory);
    EXPECT_FALSE(lookupError(0));
}

}  // namespace
}  // namespace wc
