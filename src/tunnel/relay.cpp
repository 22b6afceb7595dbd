#include "tunnel/relay.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "platform/memory.hpp"
#include "platform/stream_end.hpp"
#include "platform/zero_copy.hpp"
#include "tunnel/buffer_pool.hpp"

namespace wc {
namespace {

// A direction that keeps finding bytes ready goes back to the event loop after
// this many chunks, or this many bytes, so that one busy relay cannot hold its
// worker.
constexpr int kChunksPerTurn = 16;
constexpr std::size_t kBytesPerTurn = 1024 * 1024;

// Copy buffers, kept for reuse per thread and lent only while bytes are in
// flight: for small messages, and for bulk between plain connections where
// no pipe is to be had.
constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr std::size_t kIdleBuffers = 16;
// Bulk through a TLS session moves in larger chunks (kTlsChunkBytes): what
// the system calls on both sockets cost per call (wake-ups,
// acknowledgements) is then shared out over twice the bytes.
constexpr std::size_t kIdleTlsBuffers = 4;
// A direction copies through this much of a lent buffer until a read fills
// it: a short message then costs one read and one write, which between plain
// connections is cheaper than a splice into a pipe and another out of it,
// and ties up no more memory than the message needs. From the first full
// read on, the direction moves bulk: through a pipe between plain
// connections, else through whole buffers.
constexpr std::size_t kSmallChunkBytes = 16 * 1024;

thread_local BufferPool copyBuffers(kBufferBytes, kIdleBuffers);
thread_local BufferPool tlsBuffers(kTlsChunkBytes, kIdleTlsBuffers);
const platform::ThreadCache idleBuffers([] {
    copyBuffers.empty();
    tlsBuffers.empty();
});

// A buffer of `pool`'s, lent for as long as the lease lives.
class BufferLease {
  public:
    explicit BufferLease(BufferPool& pool) : pool_(pool), buf_(pool.take()) {}
    ~BufferLease() { pool_.give(std::move(buf_)); }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;

    std::span<char> span() { return {buf_.get(), pool_.size()}; }

  private:
    BufferPool& pool_;
    std::unique_ptr<char[]> buf_;
};

// Bytes in flight through the first `capacity` bytes of a lent buffer, read
// from one connection and written to the other.
class BufferedChunk {
  public:
    BufferedChunk(BufferPool& pool, std::size_t capacity)
        : buf_(pool), capacity_(static_cast<uint32_t>(capacity)) {}

    Progress fill(Conn& from) {
        const Progress in = from.receive(buf_.span().first(capacity_));
        held_ = in.outcome == Progress::Moved ? static_cast<uint32_t>(in.bytes) : 0;
        sent_ = 0;
        return in;
    }
    Progress drain(Conn& to) {
        const Progress out = to.transmit(buf_.span().subspan(sent_, pending()));
        sent_ += static_cast<uint32_t>(out.bytes);
        return out;
    }
    std::size_t pending() const { return held_ - sent_; }
    std::size_t capacity() const { return capacity_; }

  private:
    // A relay holds two chunks: counts of 32 bits keep it small.
    static_assert(kBufferBytes <= UINT32_MAX && kTlsChunkBytes <= UINT32_MAX);
    BufferLease buf_;
    uint32_t capacity_;
    uint32_t held_ = 0;  // bytes in buf_
    uint32_t sent_ = 0;  // of which taken by the destination
};

// The longest a relay's close waits for its peers to take what was read for
// them and to end their own streams; an idle limit below it bounds it too.
constexpr std::chrono::seconds kClosingLimit{5};
// A close that waits looks at its peers again after this long at first, then
// at twice the span each time, up to the longest.
constexpr std::chrono::milliseconds kFirstLook{5};
constexpr std::chrono::milliseconds kLongestLook{250};

class Relay;

// One direction of a relay, driven by readiness callbacks rather than a
// coroutine, so that an idle direction holds one recorded wait in a socket
// and nothing else. Small messages move through a lent buffer; once the
// direction moves bulk, through a pipe lent by the thread (splice) when both
// connections are plain, else through a larger lent buffer.
//
// At its end a direction writes out what it has read, then the end of the
// stream: the session's close_notify, and a TCP end of the write side
// while the peer may still send, so that the final close is no reset. Once
// the relay ends, it reads and drops what its source still sends, until the
// source's end, or until the source's peer has acknowledged every byte sent
// to it (a reset then loses nothing).
class Pump {
  public:
    // The direction from the client to the backend, or back.
    Pump(Relay& relay, bool toBackend) : relay_(relay), toBackend_(toBackend) {}
    // Waits until the source has bytes ready, then moves them.
    void waitForInput();
    // Moves what the source has ready now, then waits for more.
    void moveReady();
    // The relay ends: a direction that waits for input, or has passed its
    // end on, takes up its close.
    void wake();
    // A direction that drops its source's bytes looks whether it is done.
    void lookAgain();

    bool sourceEnded() const { return sourceEnded_; }
    // The end of the stream has gone to the destination.
    bool passed() const { return stage_ >= Stage::Passed; }
    // Read and not yet taken by the destination.
    bool holdsBytes() const { return pending() > 0 || flushing_; }
    // Waits for room at a destination that has not taken everything yet.
    bool waitsForRoom() const { return waits_ == Waits::Room && stage_ == Stage::Moving; }
    // The two ends, found through the relay, which holds them.
    Conn& from() const;
    Conn& to() const;

  private:
    enum class Step { Done, Wait, Ended, Failed };
    enum class Stage : uint8_t {
        Moving,      // from the source to the destination
        Finishing,   // no more reads: what is in flight goes out, then the end
        Passed,      // the end went on; the other direction goes on (half-close)
        Discarding,  // the relay ends: the source's bytes are dropped
        Done,
    };
    // What the direction waits for: one callback at most is ever due.
    // `Behind`: for the socket and direction that the other one waits for
    // (a TLS read that must write first, while the other direction waits
    // for room on the same socket); a socket keeps one wait per direction,
    // so the other's callback passes the readiness on.
    enum class Waits : uint8_t { Running, Source, Room, Deferred, Parked, Behind };

    // Runs the stage the direction is at; every callback comes here.
    void advance();
    // Waits until the source can be read again (its socket ready in `d`).
    void waitForSource(Direction d);
    // Waits until the destination can take more (its socket ready in `d`).
    void waitForRoom(Direction d);
    // Records the wait of `kind` on `sock` in `d`, or queues behind the
    // other direction's wait there.
    void waitOn(Socket& sock, Direction d, Waits kind, void (*ready)(void*));
    // Called first by every callback: a direction behind this one's wait
    // tries again.
    void letBehindGo();
    static void sourceReady(void* pump);
    static void roomReady(void* pump);
    static void resumed(void* pump);
    // Leases what the next chunk goes through.
    void lease();
    Step fill();
    Step drain();
    void release();
    // The source's stream ended in order.
    void sourceEnd();
    // A side failed: the relay is cut.
    void fail();
    void finish();
    void discard();
    void done();
    Pump& other() const;

    std::size_t pending() const {
        if (const auto* pipe = std::get_if<platform::PipeLease>(&inFlight_)) return pipe->pending();
        if (const auto* chunk = std::get_if<BufferedChunk>(&inFlight_)) return chunk->pending();
        return 0;
    }

    Relay& relay_;
    // What the bytes in flight go through, leased for the chunk.
    std::variant<std::monostate, platform::PipeLease, BufferedChunk> inFlight_;
    Direction waiting_ = Direction::Read;  // what the recorded wait waits for
    Stage stage_ = Stage::Moving;
    Waits waits_ = Waits::Running;
    // The small fields lie together: a relay holds two pumps.
    const bool toBackend_;
    bool sourceDry_ = false;    // the last fill found less than it could take
    bool bulk_ = false;         // a fill has found more than a small chunk takes
    bool flushing_ = false;     // the destination holds bytes it took and has not sent
    bool sourceEnded_ = false;  // the source's end (or its failure) has been read
};

// The idle limit of a relay: an entry in the worker's sweep whose mark is
// the relay's last move.
class IdleWatch final : public Sweep::Entry {
  public:
    IdleWatch(Relay& relay, Sweep& sweep, std::chrono::seconds limit)
        : Entry(sweep, limit), relay_(relay), sweep_(sweep) {}
    void moved(Sweep::Ticks ago = 0) { renew(sweep_, ago); }

  private:
    void expire() override;

    Relay& relay_;
    const Sweep& sweep_;
};

// The two directions of one relay and both connections. Each direction holds
// the relay until it is done; the first to end in order (without half-close;
// with it, the second) or the idle limit ends the relay, which wakes the
// other direction to close too; a failure, or a close that takes too long,
// cuts both connections. The last direction done closes both connections
// and frees the relay.
class Relay {
  public:
    Relay(std::unique_ptr<Conn> clientConn, std::unique_ptr<Conn> backendConn, RelayOptions options)
        : ticket(std::move(options.ticket)),
          client(std::move(clientConn)),
          backend(std::move(backendConn)),
          plain(client->plain() && backend->plain()),
          halfClose(options.halfClose),
          toClient(*this, false),
          toBackend(*this, true),
          metrics_(std::move(options.metrics)) {
        // The relay stays on the worker it starts on.
        if (metrics_) counts_ = &metrics_->here();
        if (options.sweep && options.idleSeconds > 0) {
            idleLimit_ = std::chrono::seconds(options.idleSeconds);
            sweep_ = options.sweep;
            idle_ = std::make_unique<IdleWatch>(*this, *sweep_, idleLimit_);
        }
    }

    bool ending() const { return ending_ != Ending::None; }
    bool isCut() const { return ending_ == Ending::Cut; }

    // Ends the relay in order: both directions close.
    void end(RelayEnd how = RelayEnd::Eof) {
        if (ending_ != Ending::None) return;
        count(how);
        ending_ = Ending::Orderly;
        idle_.reset();
        toClient.wake();
        toBackend.wake();
    }
    // Ends the relay as cut: both connections close at once, with a reset.
    void cut(RelayEnd how = RelayEnd::Reset) {
        if (ending_ == Ending::Cut) return;
        if (ending_ == Ending::None) count(how);
        ending_ = Ending::Cut;
        idle_.reset();
        if (closing_) closing_->timer.cancel();
        backend->cut();
        client->cut();
        toClient.wake();
        toBackend.wake();
    }
    // A direction has passed its end on to its destination.
    void passed(const Pump& pump) {
        Pump& other = &pump == &toClient ? toBackend : toClient;
        if (!ending() && other.passed()) return end();
        // The other direction drops what this one's destination sends, and
        // may be done now that nothing more goes to it.
        other.lookAgain();
    }
    // The close waits for a peer: it is bounded, and looked at again.
    void closingWaits() {
        const auto now = EventLoop::Clock::now();
        if (!closing_) {
            closing_ = std::make_unique<ClosingWait>(client->socket().loop(), now + closingLimit());
        } else if (closing_->timer.armed()) {
            return;
        }
        closing_->timer.start(std::min(now + closing_->nextLook, closing_->by),
                              {&Relay::look, this});
    }
    // Called once by each direction, as its last use of the relay.
    void directionEnded() {
        if (--directions_ > 0) return;
        backend->close();
        client->close();
        delete this;
    }
    // Bytes moved: the relay is not idle.
    void moved() {
        if (idle_) idle_->moved();
    }
    template <class Kind>
    void count(Kind kind, uint64_t n = 1) {
        if (counts_) counts_->add(kind, n);
    }
    void idleExpired();

    // Given back last, once both connections are freed.
    ConnectionGate::Ticket ticket;
    std::unique_ptr<Conn> client;
    std::unique_ptr<Conn> backend;
    const bool plain;      // both connections are: bulk moves inside the kernel
    const bool halfClose;  // the end of one direction ends only that one
    Pump toClient;
    Pump toBackend;

  private:
    enum class Ending { None, Orderly, Cut };

    // A close that waits for a peer: its bound and the next look at it,
    // made the first time a close waits, so that a relay holds none before.
    struct ClosingWait {
        ClosingWait(EventLoop& loop, EventLoop::Clock::time_point bound) : timer(loop), by(bound) {}
        EventLoop::Timer timer;
        EventLoop::Clock::time_point by;
        std::chrono::milliseconds nextLook{kFirstLook};
    };

    static void look(void* relay);
    // A close waits at most this long; never longer than the idle limit.
    std::chrono::seconds closingLimit() const {
        return idleLimit_.count() > 0 ? std::min(kClosingLimit, idleLimit_) : kClosingLimit;
    }

    std::unique_ptr<IdleWatch> idle_;  // only with an idle limit, until the end
    Sweep* sweep_ = nullptr;
    std::chrono::seconds idleLimit_{0};
    std::unique_ptr<ClosingWait> closing_;
    Ending ending_ = Ending::None;
    int directions_ = 2;  // that are not done
    TunnelMetricsPtr metrics_;
    TunnelMetrics::Slot* counts_ = nullptr;  // the worker's block of metrics_
};

void IdleWatch::expire() {
    relay_.idleExpired();
}

void Relay::idleExpired() {
    // A destination that takes bytes too slowly for the kernel to announce
    // room still takes them: the relay is idle only from its last send.
    for (const Pump* pump : {&toClient, &toBackend}) {
        if (!pump->waitsForRoom()) continue;
        const auto since = platform::sinceDataSent(pump->to().socket().fd());
        if (!since || *since >= idleLimit_) continue;
        // The expired watch is replaced, which destroys it.
        idle_ = std::make_unique<IdleWatch>(*this, *sweep_, idleLimit_);
        idle_->moved(static_cast<Sweep::Ticks>(*since / Sweep::kTick));
        return;
    }
    // Bytes read and never delivered: the peer must not take the end for a
    // whole stream.
    if (toClient.holdsBytes() || toBackend.holdsBytes()) return cut(RelayEnd::IdleTimeout);
    end(RelayEnd::IdleTimeout);
}

void Relay::look(void* relay) {
    auto& self = *static_cast<Relay*>(relay);
    ClosingWait& wait = *self.closing_;
    const auto now = EventLoop::Clock::now();
    // A peer that takes nothing of what was read for it, and does not end its
    // own stream, for as long as the limit is cut; one that still takes
    // bytes keeps the close going.
    if (now >= wait.by) {
        std::optional<std::chrono::milliseconds> sent;
        for (Conn* conn : {self.client.get(), self.backend.get()}) {
            const auto since = platform::sinceDataSent(conn->socket().fd());
            if (since && (!sent || *since < *sent)) sent = since;
        }
        const std::chrono::seconds limit = self.closingLimit();
        if (!sent || *sent >= limit) return self.cut();
        wait.by = now + limit - *sent;
    }
    wait.nextLook = std::min(2 * wait.nextLook, kLongestLook);
    wait.timer.start(std::min(EventLoop::Clock::now() + wait.nextLook, wait.by),
                     {&Relay::look, relay});
    self.toClient.lookAgain();
    self.toBackend.lookAgain();
}

Conn& Pump::from() const {
    return toBackend_ ? *relay_.client : *relay_.backend;
}

Conn& Pump::to() const {
    return toBackend_ ? *relay_.backend : *relay_.client;
}

Pump& Pump::other() const {
    return toBackend_ ? relay_.toClient : relay_.toBackend;
}

void Pump::waitForInput() {
    // What a session has taken in already is not announced on its socket.
    if (from().holdsInput()) {
        waits_ = Waits::Deferred;
        return from().socket().loop().defer({&Pump::resumed, this});
    }
    waitForSource(Direction::Read);
}

void Pump::waitForSource(Direction d) {
    waitOn(from().socket(), d, Waits::Source, &Pump::sourceReady);
}

void Pump::waitForRoom(Direction d) {
    waitOn(to().socket(), d, Waits::Room, &Pump::roomReady);
}

void Pump::waitOn(Socket& sock, Direction d, Waits kind, void (*ready)(void*)) {
    // The other direction's source is this one's destination and back.
    const Pump& peer = other();
    Socket* held = peer.waits_ == Waits::Source ? &peer.from().socket()
                   : peer.waits_ == Waits::Room ? &peer.to().socket()
                                                : nullptr;
    if (held == &sock && peer.waiting_ == d) {
        waits_ = Waits::Behind;
        return;
    }
    waiting_ = d;
    waits_ = kind;
    sock.onReady(d, {ready, this});
}

void Pump::letBehindGo() {
    Pump& peer = other();
    if (peer.waits_ != Waits::Behind) return;
    peer.waits_ = Waits::Deferred;
    from().socket().loop().defer({&Pump::resumed, &peer});
}

void Pump::wake() {
    if (waits_ == Waits::Source) {
        // Its socket's waits end at once, each with its callback.
        from().socket().cancelWaits();
    } else if (waits_ == Waits::Parked) {
        waits_ = Waits::Deferred;
        from().socket().loop().defer({&Pump::resumed, this});
    }
}

void Pump::lookAgain() {
    if (stage_ == Stage::Discarding && waits_ == Waits::Source) from().socket().cancelWaits();
}

void Pump::sourceReady(void* pump) {
    auto& self = *static_cast<Pump*>(pump);
    self.letBehindGo();
    (void)self.from().socket().outcome(self.waiting_);
    self.advance();
}

void Pump::roomReady(void* pump) {
    auto& self = *static_cast<Pump*>(pump);
    self.letBehindGo();
    // The destination took bytes in: they moved.
    if (!self.to().socket().outcome(self.waiting_)) self.relay_.moved();
    self.advance();
}

void Pump::resumed(void* pump) {
    static_cast<Pump*>(pump)->advance();
}

void Pump::advance() {
    waits_ = Waits::Running;
    if (relay_.isCut()) return done();
    if (relay_.ending()) {
        if (stage_ == Stage::Moving) stage_ = Stage::Finishing;
        if (stage_ == Stage::Passed) stage_ = Stage::Discarding;
    }
    switch (stage_) {
        case Stage::Moving:
            return moveReady();
        case Stage::Finishing:
            return finish();
        case Stage::Discarding:
            return discard();
        case Stage::Passed:
            waits_ = Waits::Parked;
            return;
        case Stage::Done:
            return;
    }
}

// Moves chunk after chunk, each written out whole before the next read, until
// the source has nothing ready, the destination has no room, or the turn is
// used up (then the direction goes back to the event loop, so that one busy
// relay cannot hold its worker).
void Pump::moveReady() {
    std::size_t turn = 0;  // bytes read in this turn
    for (int chunk = 0; chunk < kChunksPerTurn && turn < kBytesPerTurn; ++chunk) {
        if (pending() == 0 && !flushing_) {
            const Step filled = fill();
            if (filled == Step::Wait) return;
            if (filled == Step::Ended) return sourceEnd();
            if (filled == Step::Failed) return fail();
            turn += pending();
        }
        const Step drained = drain();
        if (drained == Step::Wait) return;
        if (drained == Step::Failed) return fail();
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
    if (!bulk_) {
        inFlight_.emplace<BufferedChunk>(copyBuffers, kSmallChunkBytes);
    } else if (relay_.plain) {
        inFlight_.emplace<BufferedChunk>(copyBuffers, kBufferBytes);
    } else {
        inFlight_.emplace<BufferedChunk>(tlsBuffers, kTlsChunkBytes);
    }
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
    if (in.outcome == Progress::End) return Step::Ended;
    if (in.outcome == Progress::Failed) return Step::Failed;
    relay_.moved();
    relay_.count(toBackend_ ? Flow::ToBackend : Flow::ToClient, in.bytes);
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
            if (out.error) return Step::Failed;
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
    return out.outcome == Progress::Moved ? Step::Done : Step::Failed;
}

void Pump::release() {
    inFlight_.emplace<std::monostate>();
}

void Pump::sourceEnd() {
    sourceEnded_ = true;
    release();
    stage_ = Stage::Finishing;
    if (!relay_.halfClose) relay_.end();
    finish();
}

void Pump::fail() {
    sourceEnded_ = true;
    relay_.cut();
    done();
}

void Pump::finish() {
    if (holdsBytes()) {
        const Step drained = drain();
        if (drained == Step::Wait) return relay_.closingWaits();
        if (drained == Step::Failed) return fail();
    }
    release();
    const Progress out = to().finishOutput();
    if (out.outcome == Progress::Wait) {
        waitForRoom(out.wait);
        return relay_.closingWaits();
    }
    if (out.outcome != Progress::Moved) return fail();
    // While the destination may still send, the end goes as a TCP end of its
    // own: a close with bytes unread would be a reset, which throws away
    // what is still queued for the peer. A refusal means the peer is gone,
    // which the other direction finds.
    if (!other().sourceEnded()) (void)platform::shutdownWrite(to().socket().fd());
    stage_ = Stage::Passed;
    relay_.passed(*this);
    if (!relay_.ending()) {
        waits_ = Waits::Parked;
        return;
    }
    stage_ = Stage::Discarding;
    discard();
}

void Pump::discard() {
    Socket& source = from().socket();
    if (!sourceEnded_ && source.ready(Direction::Read)) {
        BufferLease sink(copyBuffers);
        while (source.ready(Direction::Read)) {
            const platform::Moved in = source.receive(sink.span());
            if (in.wouldBlock()) break;
            if (in.error || in.bytes == 0) {
                sourceEnded_ = true;
                break;
            }
        }
    }
    if (sourceEnded_) return done();
    // The peer may go on sending; once it has acknowledged all that went
    // to it, the end of it included, the reset that answers its next bytes
    // loses nothing.
    if (other().passed()) {
        const std::optional<std::size_t> unacknowledged =
            platform::unacknowledgedBytes(source.fd());
        if (unacknowledged && *unacknowledged == 0) return done();
    }
    waitForSource(Direction::Read);
    relay_.closingWaits();
}

void Pump::done() {
    stage_ = Stage::Done;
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
