// The engine's limits: the deadlines of a worker's sweep on real loopback
// connections.
#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "loop_support.hpp"
#include "tunnel/sweep.hpp"
#include "tunnel/tcp_conn.hpp"

namespace wc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::connectedPair;
using test::Loop;

// Runs `fn` on the loop and waits for it.
template <class Fn>
void onLoop(Loop& loop, Fn fn) {
    std::promise<void> done;
    asio::post(loop.ctx, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

// Seconds until the far end of `far` sees its connection end, or -1 when it
// has not within five seconds.
double secondsToEnd(asio::ip::tcp::socket& far, Clock::time_point from) {
    char c;
    std::error_code ec;
    far.read_some(asio::buffer(&c, 1), ec);
    if (ec != asio::error::eof && ec != asio::error::connection_reset) return -1;
    return std::chrono::duration<double>(Clock::now() - from).count();
}

struct DeadlineRig {
    Loop loop;
    std::optional<Sweep> sweep;
    std::vector<asio::ip::tcp::socket> far;
    std::vector<std::unique_ptr<TcpConn>> near;
    std::vector<std::unique_ptr<Deadline>> deadlines;

    explicit DeadlineRig(int count) {
        onLoop(loop, [&] { sweep.emplace(loop.ctx); });
        for (int i = 0; i < count; ++i) {
            test::Pair p = connectedPair(loop.ctx);
            far.push_back(std::move(p.far));
            near.push_back(std::make_unique<TcpConn>(std::move(p.near)));
        }
    }
    ~DeadlineRig() {
        onLoop(loop, [&] {
            deadlines.clear();
            near.clear();
            sweep.reset();
        });
    }
};

TEST(Deadline, ClosesItsConnectionWhenTheTimeRunsOut) {
    DeadlineRig rig(3);
    const Clock::time_point start = Clock::now();
    onLoop(rig.loop, [&] {
        // One of a second, one of two, and one of none.
        for (int i = 0; i < 3; ++i)
            rig.deadlines.push_back(
                std::make_unique<Deadline>(*rig.sweep, std::chrono::seconds(i == 2 ? 0 : i + 1),
                                           *rig.near[static_cast<std::size_t>(i)]));
    });
    const double first = secondsToEnd(rig.far[0], start);
    EXPECT_GE(first, 1.0);
    EXPECT_LT(first, 2.5);
    const double second = secondsToEnd(rig.far[1], start);
    EXPECT_GE(second, 2.0);
    EXPECT_LT(second, 3.5);
    onLoop(rig.loop, [&] {
        EXPECT_TRUE(rig.deadlines[0]->expired());
        EXPECT_TRUE(rig.deadlines[1]->expired());
        EXPECT_FALSE(rig.deadlines[2]->expired());
        EXPECT_TRUE(rig.near[2]->socket().is_open());
    });
}

TEST(Deadline, DestroyedInTimeLeavesTheConnectionOpen) {
    DeadlineRig rig(2);
    onLoop(rig.loop, [&] {
        for (auto& conn : rig.near)
            rig.deadlines.push_back(std::make_unique<Deadline>(*rig.sweep, 1s, *conn));
    });
    // The first is disarmed at once, the other runs out: the sweep goes on
    // past the entry that left its ring.
    onLoop(rig.loop, [&] { rig.deadlines[0].reset(); });
    EXPECT_GE(secondsToEnd(rig.far[1], Clock::now()), 0.5);
    std::this_thread::sleep_for(500ms);
    onLoop(rig.loop, [&] { EXPECT_TRUE(rig.near[0]->socket().is_open()); });
}

}  // namespace
}  // namespace wc
