// An event loop on a thread of its own and connected loopback sockets, for
// the tests that drive the engine's connections: the test works the far ends
// with blocking sockets that give up after a few seconds.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "event/loop.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/tcp_conn.hpp"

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
    Loop() : thread_([this] { loop.run(); }) {}
    ~Loop() {
        loop.stop();
        thread_.join();
    }

    // Runs `fn` on the loop's thread and gives its result. Anything that
    // does not end within ten seconds ends the test program.
    template <class Fn>
    auto call(Fn fn) {
        using T = decltype(fn());
        std::promise<T> result;
        std::future<T> f = result.get_future();
        loop.post([&] {
            if constexpr (std::is_void_v<T>) {
                fn();
                result.set_value();
            } else {
                result.set_value(fn());
            }
        });
        if (f.wait_for(10s) != std::future_status::ready) {
            std::fprintf(stderr, "a task on the loop did not end in time\n");
            std::abort();
        }
        return f.get();
    }

    // Runs the task that `start()` makes, on the loop, and gives its result.
    template <class Start>
    auto run(Start start) {
        using T = decltype(start().await_resume());
        std::promise<T> result;
        std::future<T> f = result.get_future();
        loop.post([&] { spawn(settle(start(), result)); });
        if (f.wait_for(10s) != std::future_status::ready) {
            std::fprintf(stderr, "a task on the loop did not end in time\n");
            std::abort();
        }
        return f.get();
    }

    // The test's own blocking sockets; nothing runs it.
    asio::io_context ctx;
    EventLoop loop;

  private:
    template <class T>
    static Task<void> settle(Task<T> task, std::promise<T>& result) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.set_value();
        } else {
            result.set_value(co_await std::move(task));
        }
    }

    std::thread thread_;
};

// A connected loopback pair: `near`, the descriptor of the loop's end (see
// adopt), and `far`, the test's.
struct Pair {
    int near;
    tcp::socket far;
};

inline Pair connectedPair(asio::io_context& ctx) {
    tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
    tcp::socket far(ctx);
    far.connect(acceptor.local_endpoint());
    tcp::socket near = acceptor.accept();
    near.non_blocking(true);
    setTimeouts(far);
    return {near.release(), std::move(far)};
}

// On the loop's thread: a socket of the loop over `fd`.
inline Socket adopt(int fd) {
    Socket sock;
    EXPECT_FALSE(Socket::open(*EventLoop::current(), fd, true, sock));
    return sock;
}

// A plain connection of the loop over the near end of a pair, made on the
// loop's thread.
inline std::unique_ptr<TcpConn> nearConn(Loop& loop, int fd) {
    return loop.call([fd] { return std::make_unique<TcpConn>(adopt(fd)); });
}

// Waits, on the loop, until the socket of `conn` is ready in `d`, and gives
// what the wait came to.
inline std::error_code waitReady(Loop& loop, Conn& conn, Direction d) {
    return loop.run([&]() -> Task<std::error_code> { co_return co_await conn.socket().wait(d); });
}

// Writes all of `data` through `conn`, waiting for its socket as it asks:
// the last step, Moved once everything is out.
inline Progress transmitAll(Loop& loop, Conn& conn, std::string_view data) {
    for (;;) {
        const Progress step = loop.call([&] { return conn.transmit(data); });
        data.remove_prefix(step.bytes);
        if (step.outcome != Progress::Wait) return step;
        if (waitReady(loop, conn, step.wait)) return {Progress::Failed};
    }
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
