// The event loop and tasks by themselves, on real descriptors: a table of
// scenarios that every poller must pass (this program runs over epoll in the
// main build and over poll(2) in the portable one), and the basics of tasks.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "event/loop.hpp"
#include "event/task.hpp"
#include "loop_support.hpp"

namespace wc {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// A connected pair of local stream sockets, non-blocking: `near` for the
// loop, `far` for the test.
struct Ends {
    int near = -1;
    int far = -1;
};

Ends socketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
}

// Runs the loop's round until `done` holds, or `limit` has passed.
template <class Done>
bool within(test::Loop& loop, Done done, Clock::duration limit = 5s) {
    const Clock::time_point until = Clock::now() + limit;
    while (!loop.call(done)) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// An event for a closed socket (its file still open elsewhere, as in a
// child process) reaches neither the socket that took its slot nor anyone.
void staleEventsAreDropped() {
    test::Loop loop;
    const Ends first = socketPair();
    const Ends second = socketPair();
    const int kept = ::dup(first.near);  // keeps the closed socket's file open
    bool woken = false;
    loop.call([&] {
        Socket closed = test::adopt(first.near);
        closed.blocked(Direction::Read);
        closed.onReady(Direction::Read, {[](void*) {}, nullptr});
    });  // closed here; its slot is free
    auto reused = loop.call([&] {
        auto sock = std::make_unique<Socket>(test::adopt(second.near));
        sock->blocked(Direction::Read);
        sock->onReady(Direction::Read,
                      {[](void* flag) { *static_cast<bool*>(flag) = true; }, &woken});
        return sock;
    });
    ASSERT_EQ(::write(first.far, "x", 1), 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(loop.call([&] { return woken; })) << "an event of the closed socket woke another";
    ASSERT_EQ(::write(second.far, "y", 1), 1);
    EXPECT_TRUE(within(loop, [&] { return woken; }));
    loop.call([&] { reused.reset(); });
    for (const int fd : {kept, first.far, second.far})
        ::close(fd);
}

// Timers run in the order of their times, whatever the order they were set
// in, and a cancelled or destroyed one never runs.
void timersRunInOrderUnlessCancelled() {
    test::Loop loop;
    std::vector<int> ran;
    struct Mark {
        std::vector<int>* ran;
        int n;
    };
    std::vector<Mark> marks{{&ran, 30}, {&ran, 10}, {&ran, 20}, {&ran, 15}, {&ran, 25}};
    std::vector<std::unique_ptr<EventLoop::Timer>> timers;
    loop.call([&] {
        const Clock::time_point now = Clock::now();
        for (Mark& mark : marks) {
            timers.push_back(std::make_unique<EventLoop::Timer>(loop.loop));
            timers.back()->start(now + std::chrono::milliseconds(mark.n * 2),
                                 {[](void* m) {
                                      auto* mark = static_cast<Mark*>(m);
                                      mark->ran->push_back(mark->n);
                                  },
                                  &mark});
        }
        timers[3]->cancel();  // 15
        timers[4].reset();    // 25
    });
    EXPECT_TRUE(within(loop, [&] { return ran.size() >= 3; }));
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(loop.call([&] { return ran; }), (std::vector<int>{10, 20, 30}));
    loop.call([&] { timers.clear(); });
}

// Jobs posted from many threads all run, on the loop's thread; `stop` ends
// the run once the jobs posted before it are done.
void postFromOtherThreadsThenStop() {
    EventLoop loop;
    constexpr int kThreads = 8, kJobs = 500;
    int count = 0;  // the loop's thread alone touches it
    std::atomic<bool> offThread{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            for (int j = 0; j < kJobs; ++j) {
                loop.post([&] {
                    if (EventLoop::current() != &loop) offThread = true;
                    ++count;
                });
            }
        });
    }
    std::thread runner([&] { loop.run(); });
    for (std::thread& poster : posters)
        poster.join();
    loop.stop();
    std::future<void> ended = std::async(std::launch::async, [&] { runner.join(); });
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "run did not end after stop";
    EXPECT_EQ(count, kThreads * kJobs);
    EXPECT_FALSE(offThread);
}

// Work that keeps deferring itself (a relay that has used up its turn)
// lets the socket events, timers and posted jobs of the others in between.
void busyWorkStarvesNoOne() {
    test::Loop loop;
    const Ends ends = socketPair();
    struct Seen {
        bool socket = false, timer = false, posted = false;
        bool all() const { return socket && timer && posted; }
    } seen;
    long rounds = 0;
    std::promise<void> finished;
    Socket sock;
    EventLoop::Timer timer(loop.loop);
    loop.call([&] {
        sock = test::adopt(ends.near);
        sock.blocked(Direction::Read);
        sock.onReady(Direction::Read,
                     {[](void* s) { static_cast<Seen*>(s)->socket = true; }, &seen});
        timer.start(Clock::now() + 20ms,
                    {[](void* s) { static_cast<Seen*>(s)->timer = true; }, &seen});
        spawn([](EventLoop& l, Seen& s, long& n, std::promise<void>& done) -> Task<void> {
            while (!s.all() && n < 50'000'000) {
                ++n;
                co_await l.yield();
            }
            done.set_value();
        }(loop.loop, seen, rounds, finished));
    });
    ASSERT_EQ(::write(ends.far, "x", 1), 1);
    loop.loop.post([&] { seen.posted = true; });
    ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(loop.call([&] { return seen.all(); })) << "after " << rounds << " rounds";
    loop.call([&] { sock.close(); });
    ::close(ends.far);
}

// A burst of sockets gives its slots' room back once it has ended, in
// whatever order its sockets close.
void slotTableShrinksAfterABurst() {
    test::Loop loop;
    const std::size_t before = loop.call([&] { return loop.loop.slotRoom(); });
    constexpr int kBurst = 2000;
    std::vector<int> farEnds;
    std::vector<std::unique_ptr<Socket>> burst;
    for (int i = 0; i < kBurst / 2; ++i) {
        const Ends ends = socketPair();
        farEnds.push_back(ends.far);
        loop.call([&] {
            burst.push_back(std::make_unique<Socket>(test::adopt(ends.near)));
            burst.push_back(std::make_unique<Socket>(test::adopt(::dup(ends.far))));
        });
    }
    EXPECT_GE(loop.call([&] { return loop.loop.slotRoom(); }), std::size_t{kBurst});
    loop.call([&] {
        // Every other one first, then the rest from the top.
        for (std::size_t i = 0; i < burst.size(); i += 2)
            burst[i].reset();
        while (!burst.empty())
            burst.pop_back();
    });
    EXPECT_LE(loop.call([&] { return loop.loop.slotRoom(); }), before + 64);
    for (const int fd : farEnds)
        ::close(fd);
}

struct Scenario {
    const char* name;
    void (*run)();
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

class LoopScenario : public testing::TestWithParam<Scenario> {};

TEST_P(LoopScenario, Holds) {
    GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(
    Pollers, LoopScenario,
    testing::Values(Scenario{"StaleEventsAreDropped", staleEventsAreDropped},
                    Scenario{"TimersRunInOrderUnlessCancelled", timersRunInOrderUnlessCancelled},
                    Scenario{"PostFromOtherThreadsThenStop", postFromOtherThreadsThenStop},
                    Scenario{"BusyWorkStarvesNoOne", busyWorkStarvesNoOne},
                    Scenario{"SlotTableShrinksAfterABurst", slotTableShrinksAfterABurst}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// How deep the stack is where it is called (a coroutine's locals live in
// its frame, not on the stack).
[[gnu::noinline]] const void* stackTop() {
    return __builtin_frame_address(0);
}

// Keeps the deepest stack seen in `deepest` (stacks grow down).
void note(const void*& deepest) {
    const void* here = stackTop();
    if (!deepest || here < deepest) deepest = here;
}

Task<int> ready(int n, const void*& deepest) {
    note(deepest);
    co_return n;
}

// A task whose awaited tasks are all ready runs to its end within the call
// that starts it, and a million ready awaits take no more stack than one.
TEST(Task, ReadyResultsNeedNoSuspensionNorStack) {
    const void* deepestFirst = nullptr;
    const void* deepest = nullptr;
    bool ended = false;
    long sum = 0;
    spawn([](const void*& first, const void*& all, long& total, bool& done) -> Task<void> {
        total += co_await ready(1, first);
        for (int i = 0; i < 1'000'000; ++i)
            total += co_await ready(1, all);
        done = true;
    }(deepestFirst, deepest, sum, ended));
    EXPECT_TRUE(ended);
    EXPECT_EQ(sum, 1'000'001);
    EXPECT_EQ(deepest, deepestFirst);
}

// A chain of tasks that each wait on the loop once resumes the awaiting
// task in place: a hundred thousand of them take no more stack than one.
TEST(Task, AwaitsThatSuspendDoNotGrowTheStack) {
    test::Loop loop;
    struct Depth {
        const void* first = nullptr;
        const void* deepest = nullptr;
    } depth;
    const long sum = loop.run([&]() -> Task<long> {
        const auto step = [](EventLoop& l, Depth& d) -> Task<long> {
            co_await l.yield();
            if (!d.first) d.first = stackTop();
            note(d.deepest);
            co_return 1;
        };
        long total = 0;
        for (int i = 0; i < 100'000; ++i)
            total += co_await step(loop.loop, depth);
        co_return total;
    });
    EXPECT_EQ(sum, 100'000);
    EXPECT_EQ(depth.deepest, depth.first);
}

}  // namespace
}  // namespace wc
