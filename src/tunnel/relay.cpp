#include "tunnel/relay.hpp"

#include <asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "platform/memory.hpp"
#include "platform/nonblocking.hpp"
#include "platform/zero_copy.hpp"
#include "tunnel/workers.hpp"

namespace wc {
namespace {

using asio::awaitable;
using asio::ip::tcp;

// A direction that keeps finding bytes ready goes back to the event loop after
// this many chunks, so that one busy relay cannot hold its worker.
constexpr int kChunksPerTurn = 16;

// Copy buffers, kept for reuse per thread and lent only while bytes are in
// flight. A buffer takes four full TLS records, so that a TLS side reads and
// a plain side writes them in one system call.
constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr std::size_t kIdleBuffers = 16;
// A plain direction copies through this much of a lent buffer until a read
// fills it: a short message then costs one recv and one send, which is
// cheaper than a splice into a pipe and another out of it. From the first
// full read on, the direction moves bulk and its bytes go through a pipe.
constexpr std::size_t kSmallChunkBytes = 16 * 1024;

class BufferLease {
  public:
    BufferLease() {
        if (idle.empty()) {
            buf_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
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
    // Frees the calling thread's idle buffers.
    static void empty() {
        idle.clear();
        idle.shrink_to_fit();
    }

  private:
    static thread_local std::vector<std::unique_ptr<char[]>> idle;
    std::unique_ptr<char[]> buf_;
};

thread_local std::vector<std::unique_ptr<char[]>> BufferLease::idle;
const platform::ThreadCache idleBuffers([] { BufferLease::empty(); });

// Bytes in flight through the first `capacity` bytes of a lent buffer, moved
// in and out as a pipe lease moves them, for a direction that moves small
// messages or can have no pipe.
class BufferedChunk {
  public:
    explicit BufferedChunk(std::size_t capacity) : capacity_(capacity) {}

    platform::Moved fill(int from) {
        const platform::Moved in = platform::receiveSome(from, buf_.span().first(capacity_));
        held_ = in.bytes;
        sent_ = 0;
        return in;
    }
    platform::Moved drain(int to) {
        const platform::Moved out = platform::sendSome(to, buf_.span().subspan(sent_, pending()));
        sent_ += out.bytes;
        return out;
    }
    std::size_t pending() const { return held_ - sent_; }
    std::size_t capacity() const { return capacity_; }

  private:
    BufferLease buf_;
    std::size_t capacity_;
    std::size_t held_ = 0;  // bytes in buf_
    std::size_t sent_ = 0;  // of which written out
};

// What a round of copying leaves behind.
enum class Round { More, End };

class Relay;

// Copies what `from` has ready through a buffer, chunk by chunk, each chunk
// written out whole before the next read.
awaitable<Round> copyReady(Relay& relay, Conn& from, Conn& to);

// One direction between two plain connections, driven by readiness callbacks
// rather than a coroutine, so that an idle direction holds one pending wait
// and nothing else. Small messages move through a lent buffer; once the
// direction moves bulk, through a pipe lent by the thread (splice), or
// through a lent buffer where no pipe can be had.
class Pump {
  public:
    Pump(Relay& relay, Conn& from, Conn& to) : relay_(relay), from_(from), to_(to) {}
    // Waits until the source has bytes ready, then moves them.
    void waitForInput();
    // Moves what the source has ready now, then waits for more.
    void moveReady();

  private:
    enum class Step { Done, Wait, End };

    // Waits until the destination has room, then moves on.
    void waitForRoom();
    // Leases what the next chunk goes through.
    void lease();
    Step fill();
    Step drain();
    void release();
    void end();

    std::size_t pending() const {
        if (pipe_) return pipe_->pending();
        return chunk_ ? chunk_->pending() : 0;
    }

    Relay& relay_;
    Conn& from_;
    Conn& to_;
    // The bytes in flight go through one of the two, leased for the chunk.
    std::optional<platform::PipeLease> pipe_;
    std::optional<BufferedChunk> chunk_;
    bool sourceDry_ = false;  // the last fill found less than it could take
    bool bulk_ = false;       // a fill has found more than a small chunk takes
};

// The idle limit of a relay: an entry in the worker's sweep whose mark is
// the relay's last move.
class IdleWatch final : public Sweep::Entry {
  public:
    IdleWatch(Relay& relay, Sweep& sweep, std::chrono::seconds limit)
        : Entry(sweep, limit), relay_(relay), sweep_(sweep) {}
    void moved() { renew(sweep_); }

  private:
    void expire() override;

    Relay& relay_;
    const Sweep& sweep_;
};

// The two directions of one relay and both connections. Each direction holds
// the relay while it waits; the first to end (or the idle limit) closes the
// backend connection, then the client connection, which wakes the
// directions so that they end too.
class Relay : public std::enable_shared_from_this<Relay> {
  public:
    Relay(std::unique_ptr<Conn> clientConn, std::unique_ptr<Conn> backendConn, RelayOptions options)
        : ticket(std::move(options.ticket)),
          client(std::move(clientConn)),
          backend(std::move(backendConn)),
          toClient(*this, *backend, *client),
          toBackend(*this, *client, *backend) {
        if (options.sweep && options.idleSeconds > 0) {
            idle_ = std::make_unique<IdleWatch>(*this, *options.sweep,
                                                std::chrono::seconds(options.idleSeconds));
        }
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        backend->close();
        client->close();
    }
    void directionEnded() { close(); }
    // Bytes moved: the relay is not idle.
    void moved() {
        if (idle_) idle_->moved();
    }

    // Given back last, once both connections are freed.
    ConnectionGate::Ticket ticket;
    std::unique_ptr<Conn> client;
    std::unique_ptr<Conn> backend;
    Pump toClient;
    Pump toBackend;

  private:
    std::unique_ptr<IdleWatch> idle_;  // only with an idle limit
    bool closed_ = false;
};

void IdleWatch::expire() {
    relay_.close();
}

awaitable<Round> copyReady(Relay& relay, Conn& from, Conn& to) {
    BufferLease buf;
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
        const IoResult in = co_await from.readSome(buf.span());
        if (in.ec == asio::error::would_block) co_return Round::More;
        if (in.ec || in.bytes == 0) co_return Round::End;
        relay.moved();
        const std::error_code wrote = co_await to.writeAll(buf.span().first(in.bytes));
        if (wrote) co_return Round::End;
        relay.moved();
        // A short read has most likely emptied the source: wait for more
        // rather than pay for a read that finds nothing.
        if (in.bytes < buf.span().size()) co_return Round::More;
    }
    co_return Round::More;
}

// Descriptors are fetched anew after every wait: a closed socket has none, so
// a direction woken by the closing fails instead of touching a descriptor
// number that may be in use again.
int descriptor(Conn& conn) {
    return conn.socket().native_handle();
}

void Pump::waitForInput() {
    from_.socket().async_wait(tcp::socket::wait_read,
                              [this, keep = relay_.shared_from_this()](std::error_code ec) {
                                  if (ec) return end();
                                  moveReady();
                              });
}

void Pump::waitForRoom() {
    to_.socket().async_wait(tcp::socket::wait_write,
                            [this, keep = relay_.shared_from_this()](std::error_code ec) {
                                if (ec) return end();
                                // The destination took bytes in: they moved.
                                relay_.moved();
                                moveReady();
                            });
}

// Moves chunk after chunk, each written out whole before the next read, until
// the source has nothing ready, the destination has no room, or the turn is
// used up (then the direction goes back to the event loop, so that one busy
// relay cannot hold its worker).
void Pump::moveReady() {
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
        if (pending() == 0) {
            const Step filled = fill();
            if (filled == Step::Wait) return waitForInput();
            if (filled == Step::End) return end();
        }
        const Step drained = drain();
        if (drained == Step::Wait) return waitForRoom();
        if (drained == Step::End) return end();
        // A short fill has most likely emptied the source: wait for more
        // rather than pay for a read that finds nothing.
        if (sourceDry_) break;
    }
    release();
    waitForInput();
}

void Pump::lease() {
    if (!bulk_) {
        chunk_.emplace(kSmallChunkBytes);
    } else if (Result<platform::PipeLease> pipe = platform::takePipe()) {
        pipe_.emplace(std::move(*pipe));
    } else {
        // No pipe to be had (the system lacks splicing, or descriptors ran
        // out): this chunk goes through a buffer.
        chunk_.emplace(kBufferBytes);
    }
}

Pump::Step Pump::fill() {
    if (!pipe_ && !chunk_) lease();
    const platform::Moved in =
        pipe_ ? pipe_->fill(descriptor(from_)) : chunk_->fill(descriptor(from_));
    if (in.wouldBlock()) {
        release();
        return Step::Wait;
    }
    if (in.error || in.bytes == 0) return Step::End;
    relay_.moved();
    sourceDry_ = in.bytes < (pipe_ ? pipe_->capacity() : chunk_->capacity());
    // A full chunk: bulk is moving, and the chunks after this one go through
    // a pipe.
    if (!sourceDry_) bulk_ = true;
    return Step::Done;
}

Pump::Step Pump::drain() {
    while (pending() > 0) {
        const platform::Moved out =
            pipe_ ? pipe_->drain(descriptor(to_)) : chunk_->drain(descriptor(to_));
        if (out.wouldBlock()) return Step::Wait;
        if (out.error) return Step::End;
    }
    return Step::Done;
}

void Pump::release() {
    pipe_.reset();
    chunk_.reset();
}

void Pump::end() {
    release();
    relay_.directionEnded();
}

// One direction through the byte interface of the connections, for relays
// where either end is not plain. The relay is held until the copy ends.
awaitable<void> copyThrough(std::shared_ptr<Relay> relay, Conn& from, Conn& to) {
    for (;;) {
        const std::error_code ec = co_await from.waitReadable();
        if (ec) break;
        const Round round = co_await copyReady(*relay, from, to);
        if (round == Round::End) break;
    }
    relay->directionEnded();
}

}  // namespace

void pipeAndClose(std::unique_ptr<Conn> client, std::unique_ptr<Conn> backend,
                  RelayOptions options) {
    auto relay = std::make_shared<Relay>(std::move(client), std::move(backend), std::move(options));
    if (relay->client->plain() && relay->backend->plain()) {
        relay->toClient.waitForInput();
        // The client has usually sent its first bytes while the backend was
        // being dialed.
        relay->toBackend.moveReady();
        return;
    }
    const asio::any_io_executor ex = relay->client->socket().get_executor();
    asio::co_spawn(ex, copyThrough(relay, *relay->backend, *relay->client), rethrowFailure);
    asio::co_spawn(ex, copyThrough(relay, *relay->client, *relay->backend), rethrowFailure);
}

}  // namespace wc
