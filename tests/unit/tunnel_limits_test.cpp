// The engine's limits: the deadlines of a worker's sweep on real loopback
// connections, the gate that pauses a listener at its max-connections, and
// the throttle of the failed-handshake report.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "event/sweep.hpp"
#include "loop_support.hpp"
#include "tunnel/deadline.hpp"
#include "tunnel/gate.hpp"
#include "tunnel/handshake_log.hpp"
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
    loop.call(fn);
}

// Seconds until the far end of `far` sees its connection end, or -1 when it
// has not within five seconds.
double secondsToEnd(test::Peer& far, Clock::time_point from) {
    char c;
    const ssize_t n = far.readSome({&c, 1});
    if (n != 0 && !(n < 0 && errno == ECONNRESET)) return -1;
    return std::chrono::duration<double>(Clock::now() - from).count();
}

struct DeadlineRig {
    Loop loop;
    std::optional<Sweep> sweep;
    std::vector<test::Peer> far;
    std::vector<std::unique_ptr<TcpConn>> near;
    std::vector<std::unique_ptr<Deadline>> deadlines;

    explicit DeadlineRig(int count) {
        onLoop(loop, [&] { sweep.emplace(loop.loop); });
        for (int i = 0; i < count; ++i) {
            test::Pair p = connectedPair();
            far.push_back(std::move(p.far));
            near.push_back(test::nearConn(loop, p.near));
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
        EXPECT_TRUE(rig.near[2]->socket().isOpen());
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
    onLoop(rig.loop, [&] { EXPECT_TRUE(rig.near[0]->socket().isOpen()); });
}

// Limits past 2^30 seconds are more ticks than 32 bits hold: the largest
// accepted limits must run as long as they say, not wrap to a moment.
TEST(Deadline, TheLargestLimitsDoNotWrap) {
    const std::chrono::seconds limits[] = {std::chrono::seconds(int64_t{1} << 30),
                                           std::chrono::seconds((int64_t{1} << 30) + 1),
                                           std::chrono::seconds(INT32_MAX)};
    DeadlineRig rig(3);
    onLoop(rig.loop, [&] {
        for (std::size_t i = 0; i < 3; ++i)
            rig.deadlines.push_back(
                std::make_unique<Deadline>(*rig.sweep, limits[i], *rig.near[i]));
    });
    std::this_thread::sleep_for(2s);
    onLoop(rig.loop, [&] {
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(rig.deadlines[i]->expired()) << limits[i].count();
            EXPECT_TRUE(rig.near[i]->socket().isOpen()) << limits[i].count();
        }
    });
}

// A dial's deadline guards each connection it makes in turn: the one it
// guards when the time runs out is closed, one it let go before is not, and
// one guarded after the time has run out is closed at once. A negative limit
// has run out already.
TEST(Deadline, ClosesTheConnectionItGuardsAtTheTime) {
    DeadlineRig rig(4);
    onLoop(rig.loop, [&] {
        rig.deadlines.push_back(std::make_unique<Deadline>(*rig.sweep, 1s));
        { const Deadline::Guard earlier(*rig.deadlines[0], *rig.near[0]); }
        rig.deadlines[0]->guard(rig.near[1].get());
        rig.deadlines.push_back(std::make_unique<Deadline>(*rig.sweep, -1s, *rig.near[3]));
        EXPECT_TRUE(rig.deadlines[1]->expired());
        EXPECT_FALSE(rig.near[3]->socket().isOpen());
    });
    EXPECT_GE(secondsToEnd(rig.far[1], Clock::now()), 0.5);
    onLoop(rig.loop, [&] {
        EXPECT_TRUE(rig.deadlines[0]->expired());
        EXPECT_TRUE(rig.near[0]->socket().isOpen());
        rig.deadlines[0]->guard(rig.near[2].get());
        EXPECT_FALSE(rig.near[2]->socket().isOpen());
        rig.deadlines[0]->guard(nullptr);
    });
}

// A listener's side of a gate: a task on the loop that waits for room, then
// takes a ticket, until the rig ends.
struct GateRig {
    Loop loop;
    std::shared_ptr<ConnectionGate> gate;
    std::vector<ConnectionGate::Ticket> tickets;  // on the loop
    std::atomic<int> admitted{0};
    bool stopping = false;  // on the loop
    std::promise<void> ended;
    std::shared_future<void> over = ended.get_future().share();

    explicit GateRig(int32_t limit) {
        onLoop(loop, [&] {
            gate = std::make_shared<ConnectionGate>(loop.loop, limit);
            spawn(admitUntilStopped());
        });
    }
    // The task waits for room when it ends: the tickets it holds, given
    // back, wake it.
    ~GateRig() {
        onLoop(loop, [&] { stopping = true; });
        take();
        over.wait();
        onLoop(loop, [&] { gate.reset(); });
    }
    Task<void> admitUntilStopped() {
        for (;;) {
            co_await gate->waitForRoom();
            if (stopping) break;
            tickets.push_back(gate->admit());
            ++admitted;
        }
        ended.set_value();
    }
    // Waits up to five seconds for `n` admissions.
    bool reaches(int n) {
        for (int i = 0; i < 500 && admitted < n; ++i)
            std::this_thread::sleep_for(10ms);
        return admitted == n;
    }
    // Hands the tickets out of the loop, to be given back anywhere.
    std::vector<ConnectionGate::Ticket> take() {
        std::vector<ConnectionGate::Ticket> out;
        onLoop(loop, [&] { out = std::move(tickets); });
        return out;
    }
};

TEST(ConnectionGate, PausesAtTheLimitAndResumesWhenOneEnds) {
    GateRig rig(3);
    ASSERT_TRUE(rig.reaches(3));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.admitted, 3);
    std::vector<ConnectionGate::Ticket> held = rig.take();
    // Tickets given back from threads of their own, as workers do, one at a
    // time: each lets exactly one more in.
    for (int round = 1; round <= 50; ++round) {
        std::thread([t = std::move(held.back())]() mutable { (void)t; }).join();
        held.pop_back();
        ASSERT_TRUE(rig.reaches(3 + round)) << "round " << round;
        std::vector<ConnectionGate::Ticket> more = rig.take();
        for (auto& t : more)
            held.push_back(std::move(t));
    }
    // All at once from many threads: as many come in.
    std::vector<std::thread> givers;
    for (auto& t : held)
        givers.emplace_back([t = std::move(t)]() mutable { (void)t; });
    for (auto& g : givers)
        g.join();
    EXPECT_TRUE(rig.reaches(56));
}

TEST(ConnectionGate, NoLimitNeverWaitsAndStillCounts) {
    Loop loop;
    const auto gate = std::make_shared<ConnectionGate>(loop.loop, 0);
    std::vector<ConnectionGate::Ticket> tickets;
    const auto admitted = [&]() -> Task<bool> {
        co_await gate->waitForRoom();
        tickets.push_back(gate->admit());
        co_return true;
    };
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(loop.run([&] { return admitted(); }));
    EXPECT_EQ(gate->held(), 100);
    // Given back from another thread, as workers do.
    std::thread([t = std::move(tickets)]() mutable { t.clear(); }).join();
    EXPECT_EQ(gate->held(), 0);
}

// A reload's new limit counts the connections held already and lets a
// listener paused at the old one go on at once, or pauses it earlier.
TEST(ConnectionGate, ANewLimitAppliesToTheNextConnections) {
    GateRig rig(2);
    ASSERT_TRUE(rig.reaches(2));
    onLoop(rig.loop, [&] { rig.gate->setLimit(5); });
    ASSERT_TRUE(rig.reaches(5));
    // Lowered below what it holds: nothing comes in until enough have ended.
    onLoop(rig.loop, [&] { rig.gate->setLimit(3); });
    std::vector<ConnectionGate::Ticket> held = rig.take();
    held.resize(3);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.admitted, 5);
    held.resize(2);
    EXPECT_TRUE(rig.reaches(6));
}

// A listener that a reload closes while the tunnel is full stops waiting;
// the gate then outlives the listener for the connections that go on.
TEST(ConnectionGate, ClosingEndsTheWaitAndTicketsOutliveTheListener) {
    std::vector<ConnectionGate::Ticket> held;
    std::weak_ptr<ConnectionGate> left;
    {
        GateRig rig(2);
        ASSERT_TRUE(rig.reaches(2));
        held = rig.take();
        // The tickets are still held: only the closing ends the wait.
        onLoop(rig.loop, [&] {
            rig.stopping = true;
            rig.gate->close();
            left = rig.gate;
        });
        ASSERT_EQ(rig.over.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(rig.admitted, 2);
    }
    ASSERT_FALSE(left.expired());
    EXPECT_EQ(left.lock()->held(), 2);
    held.clear();
    EXPECT_TRUE(left.expired());
}

// The failure that leaves the first report out has the listener's loop arm
// the summary; the last share of the report, dropped meanwhile on that loop
// itself (a reload's switch-over), must not free the report before that job
// has run (under the sanitizers a use after free).
TEST(HandshakeLog, OutlivesTheJobThatArmsItsSummary) {
    Loop loop;
    HandshakeLogPtr log = HandshakeLog::make(loop.loop, "<t>");
    std::weak_ptr<HandshakeLog> left = log;
    loop.call([&] {
        std::thread([&] {
            for (int i = 0; i <= HandshakeLog::kPerSecond; ++i)
                log->failed("127.0.0.1:1", makeError("tls: handshake timed out"));
        }).join();
        log.reset();
        EXPECT_FALSE(left.expired());
    });
    // The arming has run, then the report ended on its loop.
    loop.call([] {});
    loop.call([&] { EXPECT_TRUE(left.expired()); });
}

TEST(ReportThrottle, SomeASecondAndTheRestCounted) {
    ReportThrottle throttle(5);
    using V = ReportThrottle::Verdict;
    const Clock::time_point t0 = Clock::now();
    std::vector<V> verdicts;
    for (int i = 0; i < 8; ++i)
        verdicts.push_back(throttle.take(t0 + i * 10ms));
    EXPECT_EQ(verdicts, (std::vector<V>{V::Print, V::Print, V::Print, V::Print, V::Print,
                                        V::FirstLeftOut, V::LeftOut, V::LeftOut}));
    // The summary is due when the second that began with the first report
    // ends.
    EXPECT_EQ(throttle.summaryDue(), t0 + 1s);
    EXPECT_EQ(throttle.takeLeftOut(), 3u);
    EXPECT_EQ(throttle.takeLeftOut(), 0u);
    // Still in that second: counted again, with a summary of its own.
    EXPECT_EQ(throttle.take(t0 + 900ms), V::FirstLeftOut);
    EXPECT_EQ(throttle.takeLeftOut(), 1u);
    // A new second begins with the next report.
    const Clock::time_point t1 = t0 + 1500ms;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(throttle.take(t1 + i * 1ms), V::Print);
    EXPECT_EQ(throttle.take(t1 + 999ms), V::FirstLeftOut);
    EXPECT_EQ(throttle.summaryDue(), t1 + 1s);
    EXPECT_EQ(throttle.take(t1 + 1s), V::Print);
}

}  // namespace
}  // namespace wc
