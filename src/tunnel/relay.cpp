#include "tunnel/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <vector>

#include "platform/zero_copy.hpp"

namespace wc {
namespace {

using asio::awaitable;
using asio::ip::tcp;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// A direction that keeps finding bytes ready goes back to the event loop after
// this many chunks, so that one busy relay cannot hold its worker.
constexpr int kChunksPerTurn = 16;

// Each copying task posts one token here when its copy ends, and the relay
// waits for the first. Tokens are counted, so none waits for room and none is
// lost when posted before the relay waits.
class CompletionQueue {
  public:
    explicit CompletionQueue(const asio::any_io_executor& ex)
        : wake_(ex, asio::steady_timer::time_point::max()) {}

    void post() {
        ++tokens_;
        wake_.cancel();
    }

    awaitable<void> first() {
        while (tokens_ == 0)
            co_await wake_.async_wait(nothrow);
    }

    asio::any_io_executor executor() { return wake_.get_executor(); }

  private:
    asio::steady_timer wake_;
    int tokens_ = 0;
};

struct Relay {
    Relay(const asio::any_io_executor& ex, std::unique_ptr<Conn> c, std::unique_ptr<Conn> b)
        : client(std::move(c)), backend(std::move(b)), done(ex) {}
    std::unique_ptr<Conn> client;
    std::unique_ptr<Conn> backend;
    CompletionQueue done;
};

// Copy buffers, kept for reuse per thread and lent only while bytes are in
// flight. A buffer takes four full TLS records, so that a TLS side reads and
// a plain side writes them in one system call.
constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr std::size_t kIdleBuffers = 16;

class BufferLease {
  public:
    BufferLease() {
        if (idle.empty()) {
            buf_ = std::make_unique<char[]>(kBufferBytes);
        } else {
            buf_ = std::move(idle.back());
            idle.pop_back();
        }
    }
    ~BufferLease() {
        if (idle.size() < kIdleBuffers) idle.push_back(std::move(buf_));
    }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;

    std::span<char> span() { return {buf_.get(), kBufferBytes}; }

  private:
    static thread_local std::vector<std::unique_ptr<char[]>> idle;
    std::unique_ptr<char[]> buf_;
};

thread_local std::vector<std::unique_ptr<char[]>> BufferLease::idle;

// What a round of copying leaves behind.
enum class Round { More, End };

// Copies what `from` has ready through a buffer, chunk by chunk, each chunk
// written out whole before the next read.
awaitable<Round> copyReady(Conn& from, Conn& to) {
    BufferLease buf;
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
        const IoResult in = co_await from.readSome(buf.span());
        if (in.ec == asio::error::would_block) co_return Round::More;
        if (in.ec || in.bytes == 0) co_return Round::End;
        if (co_await to.writeAll(buf.span().first(in.bytes))) co_return Round::End;
    }
    co_return Round::More;
}

// The same through a kernel pipe: the bytes never enter our memory.
awaitable<Round> spliceReady(Conn& from, Conn& to, platform::PipeLease pipe) {
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
        // Descriptors are fetched anew after every wait: a closed socket has
        // none, so a copy woken by the closing fails instead of touching a
        // descriptor number that may be in use again.
        const platform::Moved in = pipe.fill(from.socket().native_handle());
        if (in.error == EAGAIN) co_return Round::More;
        if (in.error || in.bytes == 0) co_return Round::End;
        while (pipe.pending() > 0) {
            const platform::Moved out = pipe.drain(to.socket().native_handle());
            if (out.error == EAGAIN) {
                auto [ec] = co_await to.socket().async_wait(tcp::socket::wait_write, nothrow);
                if (ec) co_return Round::End;
            } else if (out.error) {
                co_return Round::End;
            }
        }
    }
    co_return Round::More;
}

// One direction of the relay, from `from` to `to`, until its end.
awaitable<void> copy(Conn& from, Conn& to) {
    const bool zeroCopy = from.plain() && to.plain();
    for (;;) {
        if (co_await from.waitReadable()) co_return;
        Round round = Round::More;
        if (!zeroCopy) {
            round = co_await copyReady(from, to);
        } else if (Result<platform::PipeLease> pipe = platform::takePipe()) {
            round = co_await spliceReady(from, to, std::move(*pipe));
        } else {
            // No pipe to be had (the system lacks splicing, or descriptors
            // ran out): this round goes through a buffer.
            round = co_await copyReady(from, to);
        }
        if (round == Round::End) co_return;
    }
}

void startCopy(const std::shared_ptr<Relay>& relay, Conn& from, Conn& to) {
    asio::co_spawn(relay->done.executor(), copy(from, to),
                   [relay](const std::exception_ptr& failure) {
                       relay->done.post();
                       if (failure) std::rethrow_exception(failure);
                   });
}

}  // namespace

awaitable<void> pipeAndClose(std::unique_ptr<Conn> client, std::unique_ptr<Conn> backend) {
    auto relay = std::make_shared<Relay>(co_await asio::this_coro::executor, std::move(client),
                                         std::move(backend));
    startCopy(relay, *relay->backend, *relay->client);
    startCopy(relay, *relay->client, *relay->backend);
    co_await relay->done.first();
    relay->backend->close();
    relay->client->close();
}

}  // namespace wc
