// An event loop on a thread of its own and connected loopback sockets, for
// the tests that drive the engine's connections: the test works the far ends
// with blocking sockets that give up after a few seconds.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "tunnel/conn.hpp"

namespace wc::test {

using asio::ip::tcp;
using namespace std::chrono_literals;

inline void setTimeouts(tcp::socket& s) {
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

class Loop {
  public:
    Loop() : guard_(asio::make_work_guard(ctx)), thread_([this] { ctx.run(); }) {}
    ~Loop() {
        guard_.reset();
        ctx.stop();
        thread_.join();
    }
    // Runs a task on the loop and gives its result. A task that does not end
    // within ten seconds ends the test program.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::promise<T> result;
        std::future<T> f = result.get_future();
        asio::co_spawn(
            ctx,
            [&result, t = std::move(task)]() mutable -> asio::awaitable<void> {
                result.set_value(co_await std::move(t));
            },
            asio::detached);
        if (f.wait_for(10s) != std::future_status::ready) {
            std::fprintf(stderr, "a task on the loop did not end in time\n");
            std::abort();
        }
        return f.get();
    }

    asio::io_context ctx;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// A connected loopback pair: `near` belongs to the loop, `far` to the test.
struct Pair {
    tcp::socket near, far;
};

inline Pair connectedPair(asio::io_context& ctx) {
    tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
    tcp::socket far(ctx);
    far.connect(acceptor.local_endpoint());
    tcp::socket near = acceptor.accept();
    near.non_blocking(true);
    setTimeouts(far);
    return {std::move(near), std::move(far)};
}

inline std::string readToEnd(tcp::socket& s) {
    std::string got;
    char buf[65536];
    for (;;) {
        std::error_code ec;
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf, n);
    }
    return got;
}

}  // namespace wc::test
