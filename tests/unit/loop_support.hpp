// An event loop on a thread of its own and connected loopback sockets, for
// the tests that drive the engine's connections: the test works the far ends
// with blocking sockets that give up after a few seconds.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "event/loop.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/tcp_conn.hpp"

namespace wc::test {

using namespace std::chrono_literals;

// The test's end of a loopback connection: a blocking socket whose reads and
// writes give up after five seconds.
class Peer {
  public:
    Peer() = default;
    explicit Peer(int fd) : fd_(fd) {
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Peer& operator=(Peer&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Peer() { close(); }

    // Connected to 127.0.0.1 at `port`; not connected (fd() < 0) on failure.
    static Peer connect(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return {};
        }
        return Peer(fd);
    }

    int fd() const { return fd_; }
    // What one read gives: its bytes, 0 at the end, -1 with errno.
    ssize_t readSome(std::span<char> into) { return ::recv(fd_, into.data(), into.size(), 0); }
    // `n` bytes, or fewer when the stream ends or fails first.
    std::string readExactly(std::size_t n) {
        std::string got(n, '\0');
        std::size_t have = 0;
        while (have < n) {
            const ssize_t r = readSome({got.data() + have, n - have});
            if (r <= 0) break;
            have += static_cast<std::size_t>(r);
        }
        got.resize(have);
        return got;
    }
    // False when the connection failed before all of `data` was written.
    bool writeAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

// A blocking listening socket on 127.0.0.1 at a free port.
class LoopbackListener {
  public:
    LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), length), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() { ::close(fd_); }

    uint16_t port() const { return port_; }
    // The next connection's descriptor.
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  private:
    int fd_;
    uint16_t port_ = 0;
};

// A port of 127.0.0.1 that nothing listens on (as long as nothing takes it).
inline uint16_t freePort() {
    return LoopbackListener().port();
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
    Peer far;
};

inline Pair connectedPair() {
    LoopbackListener listener;
    Peer far = Peer::connect(listener.port());
    const int near = listener.accept();
    ::fcntl(near, F_SETFL, ::fcntl(near, F_GETFL) | O_NONBLOCK);
    return {near, std::move(far)};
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

inline std::string readToEnd(Peer& s) {
    std::string got;
    char buf[65536];
    for (;;) {
        const ssize_t n = s.readSome(buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace wc::test
