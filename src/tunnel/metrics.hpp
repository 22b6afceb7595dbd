// The counters of one tunnel: its connections, the ends of its relays, the
// bytes they move, its listener's handshakes, its dials and their times.
//
// They are written on the connection's and the relay's path without a lock
// and without an atomic that two threads write: each worker adds to a block
// of its own (a relaxed load and a relaxed store by its one writer), and the
// threads that are no worker share one more block, with real atomic adds. A
// scrape adds the blocks up with relaxed loads, so it reads each counter
// whole while the workers go on; the blocks are aligned to cache lines, so
// that no two writers share one.
//
// A tunnel's counters outlive its shares: a reload that changes the tunnel
// and keeps its name hands them on (buildShare), and the connections of every
// share count into them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace wc {

// Counts of one kind each.
enum class Counter : uint8_t {
    Accepted,             // connections taken from the listener
    Waiting,              // times the listener stopped taking them at max-connections
    AcceptFailures,       // failed accepts, reported or not
    ProxyHeaderFailures,  // clients of accept-proxy without a valid header in time
    Handshakes,           // TLS handshakes with clients that succeeded
    SessionsResumed,      // of which resumed a session
    kCount,
};

// The two directions of a relay's bytes.
enum class Flow : uint8_t { ToBackend, ToClient, kCount };

// How a relay ended. Nothing ends a relay for a reload today (the removed
// tunnel's connections go on), so ReloadRemoved is never counted.
enum class RelayEnd : uint8_t { Eof, Reset, IdleTimeout, ReloadRemoved, kCount };

// Why a client's TLS handshake failed.
enum class HandshakeFailure : uint8_t {
    NoCertificate,
    VerifyFailed,
    PinMismatch,
    UnsupportedProtocol,
    Timeout,
    PlainHttp,
    CertificateRevoked,
    Other,
    kCount,
};

// The TLS version a client's handshake agreed.
enum class TlsVersion : uint8_t { V1_0, V1_1, V1_2, V1_3, kCount };

// Why a dial to the backend failed.
enum class DialFailure : uint8_t { Timeout, Refused, Tls, Lookup, Other, kCount };

// What a histogram times, per connection: a client's TLS handshake, from its
// start to its success, and a dial, TCP connect and TLS handshake, that
// succeeded.
enum class Span : uint8_t { Handshake, Dial, kCount };

// The label value of each kind, snake_case as the series carry them.
std::string_view labelOf(Flow flow);
std::string_view labelOf(RelayEnd how);
std::string_view labelOf(HandshakeFailure reason);
std::string_view labelOf(TlsVersion version);
std::string_view labelOf(DialFailure reason);

// The failure of a client's handshake by its error text (tls/context.hpp
// handshakeError); `timedOut` when the tunnel's handshake limit ran out.
HandshakeFailure handshakeFailure(const Error& err, bool timedOut);
// The TLS version of SSL_version's number; none for one that is not counted.
std::optional<TlsVersion> tlsVersion(int version);

// The upper bounds of the histograms' buckets in microseconds, 100 us to
// 10 s, beside +Inf.
inline constexpr std::array<int64_t, 16> kSpanBoundsMicros = {
    100,   250,    500,    1000,   2500,    5000,    10000,   25000,
    50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000,
};

namespace metrics_detail {

template <class E>
constexpr std::size_t countOf() {
    return static_cast<std::size_t>(E::kCount);
}

// Where each kind starts in a block: the counters, then each labelled
// family, then per histogram its buckets (the last one +Inf) and its sum of
// nanoseconds.
inline constexpr std::size_t kFlows = countOf<Counter>();
inline constexpr std::size_t kRelayEnds = kFlows + countOf<Flow>();
inline constexpr std::size_t kHandshakeFailures = kRelayEnds + countOf<RelayEnd>();
inline constexpr std::size_t kTlsVersions = kHandshakeFailures + countOf<HandshakeFailure>();
inline constexpr std::size_t kDialFailures = kTlsVersions + countOf<TlsVersion>();
inline constexpr std::size_t kSpans = kDialFailures + countOf<DialFailure>();
inline constexpr std::size_t kSpanCells = kSpanBoundsMicros.size() + 2;
inline constexpr std::size_t kCells = kSpans + countOf<Span>() * kSpanCells;

constexpr std::size_t cellOf(Counter c) {
    return static_cast<std::size_t>(c);
}
constexpr std::size_t cellOf(Flow f) {
    return kFlows + static_cast<std::size_t>(f);
}
constexpr std::size_t cellOf(RelayEnd e) {
    return kRelayEnds + static_cast<std::size_t>(e);
}
constexpr std::size_t cellOf(HandshakeFailure f) {
    return kHandshakeFailures + static_cast<std::size_t>(f);
}
constexpr std::size_t cellOf(TlsVersion v) {
    return kTlsVersions + static_cast<std::size_t>(v);
}
constexpr std::size_t cellOf(DialFailure f) {
    return kDialFailures + static_cast<std::size_t>(f);
}
constexpr std::size_t spanBase(Span s) {
    return kSpans + static_cast<std::size_t>(s) * kSpanCells;
}

}  // namespace metrics_detail

// A histogram as a scrape reads it.
struct SpanTotals {
    std::array<uint64_t, kSpanBoundsMicros.size() + 1> cumulative;  // per bound, the last +Inf
    double sumSeconds;
    uint64_t count() const { return cumulative.back(); }
};

// The counters of a tunnel added up over every block.
class MetricTotals {
  public:
    template <class Kind>
    uint64_t operator[](Kind kind) const {
        return cells_[metrics_detail::cellOf(kind)];
    }
    SpanTotals span(Span which) const;

  private:
    friend class TunnelMetrics;
    std::array<uint64_t, metrics_detail::kCells> cells_{};
};

class TunnelMetrics {
  public:
    // One thread's block. Only that thread writes it, except the block of
    // the threads that are no worker.
    class alignas(64) Slot {
      public:
        template <class Kind>
        void add(Kind kind, uint64_t n = 1) {
            bump(metrics_detail::cellOf(kind), n);
        }
        void observe(Span which, std::chrono::nanoseconds took);

      private:
        friend class TunnelMetrics;
        void bump(std::size_t cell, uint64_t n) {
            std::atomic<uint64_t>& c = cells_[cell];
            if (shared_) {
                c.fetch_add(n, std::memory_order_relaxed);
            } else {
                c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
            }
        }

        std::array<std::atomic<uint64_t>, metrics_detail::kCells> cells_{};
        bool shared_ = false;
    };

    // A block per worker that runs now (Workers::running), and the shared one.
    TunnelMetrics();
    TunnelMetrics(const TunnelMetrics&) = delete;
    TunnelMetrics& operator=(const TunnelMetrics&) = delete;

    // The calling thread's block.
    Slot& here();
    // From any thread: every block added up.
    MetricTotals sum() const;

  private:
    std::size_t workers_;
    std::unique_ptr<Slot[]> slots_;  // workers_ + 1, the shared one last
};

using TunnelMetricsPtr = std::shared_ptr<TunnelMetrics>;

}  // namespace wc
