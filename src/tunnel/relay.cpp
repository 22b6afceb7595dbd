#include "tunnel/relay.hpp"

#include <variant>
#include <vector>

#include "platform/memory.hpp"
#include "platform/zero_copy.hpp"

namespace wc {
namespace {

// A direction that keeps finding bytes ready goes back to the event loop after
// this many chunks, so that one busy relay cannot hold its worker.
constexpr int kChunksPerTurn = 16;

// Copy buffers, kept for reuse per thread and lent only while bytes are in
// flight. A buffer takes four full TLS records, so that a TLS side reads and
// a plain side writes them in one system call.
constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr std::size_t kIdleBuffers = 16;
// A direction copies through this much of a lent buffer until a read fills
// it: a short message then costs one read and one write, which between plain
// connections is cheaper than a splice into a pipe and another out of it,
// and ties up no more memory than the message needs. From the first full
// read on, the direction moves bulk: through a pipe between plain
// connections, else through whole buffers.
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

// Bytes in flight through the first `capacity` bytes of a lent buffer, read
// from one connection and written to the other.
class BufferedChunk {
  public:
    explicit BufferedChunk(std::size_t capacity) : capacity_(capacity) {}

    Progress fill(Conn& from) {
        const Progress in = from.receive(buf_.span().first(capacity_));
        held_ = in.outcome == Progress::Moved ? in.bytes : 0;
        sent_ = 0;
        return in;
    }
    Progress drain(Conn& to) {
        const Progress out = to.transmit(buf_.span().subspan(sent_, pending()));
        sent_ += out.bytes;
        return out;
    }
    std::size_t pending() const { return held_ - sent_; }
    std::size_t capacity() const { return capacity_; }

  private:
    BufferLease buf_;
    std::size_t capacity_;
    std::size_t held_ = 0;  // bytes in buf_
    std::size_t sent_ = 0;  // of which taken by the destination
};

class Relay;

// One direction of a relay, driven by readiness callbacks rather than a
// coroutine, so that an idle direction holds one recorded wait in a socket
// and nothing else. Small messages move through a lent buffer; once the
// direction moves bulk, through a pipe lent by the thread (splice) when both
// connections are plain, else through a larger lent buffer.
class Pump {
  public:
    // The direction from the client to the backend, or back.
    Pump(Relay& relay, bool toBackend) : relay_(relay), toBackend_(toBackend) {}
    // Waits until the source has bytes ready, then moves them.
    void waitForInput();
    // Moves what the source has ready now, then waits for more.
    void moveReady();

  private:
    enum class Step { Done, Wait, End };

    // Waits until the source can be read again (its socket ready in `d`).
    void waitForSource(Direction d);
    // Waits until the destination can take more (its socket ready in `d`).
    void waitForRoom(Direction d);
    static void sourceReady(void* pump);
    static void roomReady(void* pump);
    // Leases what the next chunk goes through.
    void lease();
    Step fill();
    Step drain();
    void release();
    void end();

    std::size_t pending() const {
        if (const auto* pipe = std::get_if<platform::PipeLease>(&inFlight_)) return pipe->pending();
        if (const auto* chunk = std::get_if<BufferedChunk>(&inFlight_)) return chunk->pending();
        return 0;
    }

    // The two ends, found through the relay, which holds them.
    Conn& from() const;
    Conn& to() const;

    Relay& relay_;
    const bool toBackend_;
    // What the bytes in flight go through, leased for the chunk.
    std::variant<std::monostate, platform::PipeLease, BufferedChunk> inFlight_;
    Direction waiting_ = Direction::Read;  // what the recorded wait waits for
    bool sourceDry_ = false;               // the last fill found less than it could take
    bool bulk_ = false;                    // a fill has found more than a small chunk takes
    bool flushing_ = false;                // the destination holds bytes it took and has not sent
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
// the relay until it ends; the first to end (or the idle limit) closes the
// backend connection, then the client connection, which wakes the
// directions so that they end too. The last to end frees the relay.
class Relay {
  public:
    Relay(std::unique_ptr<Conn> clientConn, std::unique_ptr<Conn> backendConn, RelayOptions options)
        : ticket(std::move(options.ticket)),
          client(std::move(clientConn)),
          backend(std::move(backendConn)),
          plain(client->plain() && backend->plain()),
          toClient(*this, false),
          toBackend(*this, true) {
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
    // Called once by each direction, as its last use of the relay.
    void directionEnded() {
        close();
        if (--directions_ == 0) delete this;
    }
    // Bytes moved: the relay is not idle.
    void moved() {
        if (idle_) idle_->moved();
    }

    // Given back last, once both connections are freed.
    ConnectionGate::Ticket ticket;
    std::unique_ptr<Conn> client;
    std::unique_ptr<Conn> backend;
    const bool plain;  // both connections are: bulk moves inside the kernel
    Pump toClient;
    Pump toBackend;

  private:
    std::unique_ptr<IdleWatch> idle_;  // only with an idle limit
    int directions_ = 2;               // that have not ended
    bool closed_ = false;
};

void IdleWatch::expire() {
    relay_.close();
}

Conn& Pump::from() const {
    return toBackend_ ? *relay_.client : *relay_.backend;
}

Conn& Pump::to() const {
    return toBackend_ ? *relay_.backend : *relay_.client;
}

void Pump::waitForInput() {
    // What a session has taken in already is not announced on its socket.
    if (from().holdsInput()) return from().socket().loop().defer({&Pump::sourceReady, this});
    waitForSource(Direction::Read);
}

void Pump::waitForSource(Direction d) {
    waiting_ = d;
    from().socket().onReady(d, {&Pump::sourceReady, this});
}

void Pump::waitForRoom(Direction d) {
    waiting_ = d;
    to().socket().onReady(d, {&Pump::roomReady, this});
}

void Pump::sourceReady(void* pump) {
    auto& self = *static_cast<Pump*>(pump);
    if (self.from().socket().outcome(self.waiting_)) return self.end();
    self.moveReady();
}

void Pump::roomReady(void* pump) {
    auto& self = *static_cast<Pump*>(pump);
    if (self.to().socket().outcome(self.waiting_)) return self.end();
    // The destination took bytes in: they moved.
    self.relay_.moved();
    self.moveReady();
}

// Moves chunk after chunk, each written out whole before the next read, until
// the source has nothing ready, the destination has no room, or the turn is
// used up (then the direction goes back to the event loop, so that one busy
// relay cannot hold its worker).
void Pump::moveReady() {
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
        if (pending() == 0 && !flushing_) {
            const Step filled = fill();
            if (filled == Step::Wait) return;
            if (filled == Step::End) return end();
        }
        const Step drained = drain();
        if (drained == Step::Wait) return;
        if (drained == Step::End) return end();
        // A short fill has most likely emptied the source: wait for more
        // rather than pay for a read that finds nothing.
        if (sourceDry_) break;
    }
    release();
    waitForInput();
}

void Pump::lease() {
    if (bulk_ && relay_.plain) {
        if (Result<platform::PipeLease> pipe = platform::takePipe()) {
            inFlight_.emplace<platform::PipeLease>(std::move(*pipe));
            return;
        }
        // No pipe to be had (the system lacks splicing, or descriptors ran
        // out): this chunk goes through a buffer.
    }
    inFlight_.emplace<BufferedChunk>(bulk_ ? kBufferBytes : kSmallChunkBytes);
}

// What a splice from `from` into a pipe came to, told as a read tells it. A
// pipe may take less than the source holds (it has a slot per segment), so
// only a splice that finds nothing marks the source dry.
Progress spliced(Socket& from, const platform::Moved& in) {
    if (in.wouldBlock()) {
        from.blocked(Direction::Read);
        return Progress::waitFor(Direction::Read);
    }
    if (in.error) return {Progress::Failed};
    if (in.bytes == 0) return {Progress::End};
    return Progress::moved(in.bytes);
}

// A closed socket has no descriptor, so a direction woken by the closing
// fails instead of touching a descriptor number that may be in use again.
Pump::Step Pump::fill() {
    if (std::holds_alternative<std::monostate>(inFlight_)) lease();
    auto* pipe = std::get_if<platform::PipeLease>(&inFlight_);
    auto* chunk = std::get_if<BufferedChunk>(&inFlight_);
    const Progress in =
        pipe ? spliced(from().socket(), pipe->fill(from().socket().fd())) : chunk->fill(from());
    if (in.outcome == Progress::Wait) {
        release();
        if (in.wait == Direction::Read) {
            waitForInput();
        } else {
            waitForSource(in.wait);
        }
        return Step::Wait;
    }
    if (in.outcome != Progress::Moved) return Step::End;
    relay_.moved();
    sourceDry_ = in.bytes < (pipe ? pipe->capacity() : chunk->capacity());
    // A full chunk: bulk is moving, and the chunks after this one go through
    // a pipe or a larger buffer.
    if (!sourceDry_) bulk_ = true;
    return Step::Done;
}

Pump::Step Pump::drain() {
    if (auto* pipe = std::get_if<platform::PipeLease>(&inFlight_)) {
        Socket& destination = to().socket();
        while (pipe->pending() > 0) {
            const platform::Moved out = pipe->drain(destination.fd());
            if (out.wouldBlock()) {
                destination.blocked(Direction::Write);
                waitForRoom(Direction::Write);
                return Step::Wait;
            }
            if (out.error) return Step::End;
        }
        return Step::Done;
    }
    auto& chunk = std::get<BufferedChunk>(inFlight_);
    const Progress out = chunk.drain(to());
    if (out.outcome == Progress::Wait) {
        flushing_ = chunk.pending() == 0;
        waitForRoom(out.wait);
        return Step::Wait;
    }
    flushing_ = false;
    return out.outcome == Progress::Moved ? Step::Done : Step::End;
}

void Pump::release() {
    inFlight_.emplace<std::monostate>();
}

void Pump::end() {
    release();
    relay_.directionEnded();
}

}  // namespace

void pipeAndClose(std::unique_ptr<Conn> client, std::unique_ptr<Conn> backend,
                  RelayOptions options) {
    auto* relay = new Relay(std::move(client), std::move(backend), std::move(options));
    relay->toClient.waitForInput();
    // The client has usually sent its first bytes while the backend was
    // being dialed.
    relay->toBackend.moveReady();
}

}  // namespace wc
