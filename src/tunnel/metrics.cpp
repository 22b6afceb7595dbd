/*
 * Turns connection events into per-thread counter cells and adds those cells up for a scrape. A
 * writer asks here() for its thread's block and adds or observes into it; sum() later walks the
 * blocks, and span() turns one histogram's raw buckets into cumulative ones. Handshake errors and
 * TLS version numbers are first mapped to the enums that index the cells, and labelOf names those
 * enums.
 */
#include "tunnel/metrics.hpp"

#include <openssl/ssl.h>

#include <algorithm>

#include "event/workers.hpp"

namespace wc {
namespace {

using namespace metrics_detail;

// The names must stand in the order of the enumerators, since the value is the index. The
// assertion catches a missing or surplus name, but not a swapped one. The views outlive the
// temporary array because they refer to string literals.
template <class Kind, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, Kind kind) {
    static_assert(N == countOf<Kind>());
    return names[static_cast<std::size_t>(kind)];
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The bounds in nanoseconds, for the bucket of an observation.
constexpr std::array<int64_t, kSpanBoundsMicros.size()> boundsNanos() {
    std::array<int64_t, kSpanBoundsMicros.size()> nanos{};
    for (std::size_t i = 0; i < nanos.size(); ++i)
        nanos[i] = kSpanBoundsMicros[i] * 1000;
    return nanos;
}
constexpr std::array<int64_t, kSpanBoundsMicros.size()> kBoundsNanos = boundsNanos();

}  // namespace

std::string_view labelOf(Flow flow) {
    return pick<Flow, 2>({"to_backend", "to_client"}, flow);
}

std::string_view labelOf(RelayEnd how) {
    return pick<RelayEnd, 4>({"eof", "reset", "idle_timeout", "reload_removed"}, how);
}

std::string_view labelOf(HandshakeFailure reason) {
    return pick<HandshakeFailure, 8>(
        {"no_certificate", "verify_failed", "pin_mismatch", "unsupported_protocol", "timeout",
         "plain_http", "certificate_revoked", "other"},
        reason);
}

std::string_view labelOf(TlsVersion version) {
    return pick<TlsVersion, 4>({"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}, version);
}

std::string_view labelOf(DialFailure reason) {
    return pick<DialFailure, 5>({"timeout", "refused", "tls", "lookup", "other"}, reason);
}

// The order decides: a timeout wins over whatever text came with it, and an empty or unknown text
// ends as Other. A change to the wording of these errors silently moves failures to Other.
HandshakeFailure handshakeFailure(const Error& err, bool timedOut) {
    if (timedOut) return HandshakeFailure::Timeout;
    const std::string_view text = err ? std::string_view(err->text) : std::string_view();
    // The texts of handshakeError: the pinning check's refusal, a chain that
    // did not verify (and why), else the library's reason.
    constexpr std::string_view kVerify = "tls: failed to verify certificate: ";
    if (text == "Failed to verify client certificate") return HandshakeFailure::PinMismatch;
    if (text.starts_with(kVerify)) {
        return text.substr(kVerify.size()) == "certificate revoked"
                   ? HandshakeFailure::CertificateRevoked
                   : HandshakeFailure::VerifyFailed;
    }
    if (contains(text, "peer did not return a certificate")) return HandshakeFailure::NoCertificate;
    if (contains(text, "unsupported protocol") || contains(text, "no protocols available"))
        return HandshakeFailure::UnsupportedProtocol;
    if (contains(text, "http request") || contains(text, "https proxy request"))
        return HandshakeFailure::PlainHttp;
    return HandshakeFailure::Other;
}

std::optional<TlsVersion> tlsVersion(int version) {
    switch (version) {
        case TLS1_VERSION:
            return TlsVersion::V1_0;
        case TLS1_1_VERSION:
            return TlsVersion::V1_1;
        case TLS1_2_VERSION:
            return TlsVersion::V1_2;
        case TLS1_3_VERSION:
            return TlsVersion::V1_3;
        default:
            return std::nullopt;
    }
}

void TunnelMetrics::Slot::observe(Span which, std::chrono::nanoseconds took) {
    // A negative time would wrap to a huge number when added to the unsigned sum.
    const int64_t nanos = std::max<int64_t>(took.count(), 0);
    // Bounds are inclusive: 100000 ns falls in bucket 0, 100001 ns in bucket 1, and a time above
    // 10 s gets index 16, the +Inf bucket.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(kBoundsNanos.begin(), kBoundsNanos.end(), nanos) - kBoundsNanos.begin());
    const std::size_t base = spanBase(which);
    bump(base + bucket, 1);
    bump(base + kSpanCells - 1, static_cast<uint64_t>(nanos));
}

SpanTotals MetricTotals::span(Span which) const {
    const std::size_t base = spanBase(which);
    SpanTotals totals{};
    // Blocks hold separate counts per bucket: 2, 0, 3 become 2, 2, 5 here.
    uint64_t below = 0;
    for (std::size_t i = 0; i < totals.cumulative.size(); ++i) {
        below += cells_[base + i];
        totals.cumulative[i] = below;
    }
    totals.sumSeconds = static_cast<double>(cells_[base + kSpanCells - 1]) / 1e9;
    return totals;
}

TunnelMetrics::TunnelMetrics()
    : workers_(Workers::running()), slots_(std::make_unique<Slot[]>(workers_ + 1)) {
    // Set before the object can be reached by other threads, as the flag itself is not atomic.
    slots_[workers_].shared_ = true;
}

TunnelMetrics::Slot& TunnelMetrics::here() {
    // An index at or past workers_ lands on the shared block, whose adds are atomic.
    return slots_[std::min(Workers::current(), workers_)];
}

// Cells are read one after another while writers go on, so a histogram's sum and its buckets may
// differ by an observation in progress.
MetricTotals TunnelMetrics::sum() const {
    MetricTotals totals;
    for (std::size_t s = 0; s <= workers_; ++s) {
        for (std::size_t i = 0; i < kCells; ++i)
            totals.cells_[i] += slots_[s].cells_[i].load(std::memory_order_relaxed);
    }
    return totals;
}

}  // namespace wc
