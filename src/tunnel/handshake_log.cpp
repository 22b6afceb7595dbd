#include "tunnel/handshake_log.hpp"

#include "console/reporter.hpp"

namespace wc {

ReportThrottle::Verdict ReportThrottle::take(Clock::time_point now) {
    if (now >= windowEnd_) {
        windowEnd_ = now + std::chrono::seconds(1);
        printed_ = 0;
    }
    if (printed_ < perSecond_) {
        ++printed_;
        return Verdict::Print;
    }
    // With perSecond_ at 5, the sixth report of a window gets FirstLeftOut and the seventh
    // LeftOut. A count not yet taken carries over into the next window, so no second summary is
    // asked for.
    if (leftOut_++ > 0) return Verdict::LeftOut;
    summaryDue_ = windowEnd_;
    return Verdict::FirstLeftOut;
}

uint64_t ReportThrottle::takeLeftOut() {
    const uint64_t n = leftOut_;
    // Back at zero, the next report left out is a FirstLeftOut again and arms a new summary.
    leftOut_ = 0;
    return n;
}

HandshakeLog::HandshakeLog(EventLoop& loop, std::string tunnelName)
    : tunnelName_(std::move(tunnelName)), summary_(loop) {}

// Reads throttle_ without the mutex, so no failed() call may still be running.
HandshakeLog::~HandshakeLog() {
    // A summary still due is told early rather than not at all; its timer's
    // wait ends cancelled.
    if (const uint64_t leftOut = throttle_.takeLeftOut(); leftOut > 0) tellLeftOut(leftOut);
}

std::shared_ptr<HandshakeLog> HandshakeLog::make(EventLoop& loop, std::string tunnelName) {
    return {new HandshakeLog(loop, std::move(tunnelName)),
            [](HandshakeLog* log) { log->summary_.loop().post([log] { delete log; }); }};
}

void HandshakeLog::failed(const std::string& client, const Error& reason) {
    ReportThrottle::Verdict verdict;
    ReportThrottle::Clock::time_point due;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        verdict = throttle_.take(ReportThrottle::Clock::now());
        due = throttle_.summaryDue();
    }
    if (verdict == ReportThrottle::Verdict::Print) {
        warnIf(reason, "Failed TLS handshake from %s: %s.", {client, tunnelName_});
    } else if (verdict == ReportThrottle::Verdict::FirstLeftOut) {
        // One summary is due at a time, so the timer is armed by one post
        // at a time.
        summary_.loop().post([self = shared_from_this(), due] {
            self->summary_.start(
                due,
                {[](void* log) { static_cast<HandshakeLog*>(log)->writeSummary(); }, self.get()});
        });
    }
}

void HandshakeLog::writeSummary() {
    uint64_t leftOut;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        leftOut = throttle_.takeLeftOut();
    }
    tellLeftOut(leftOut);
}

void HandshakeLog::tellLeftOut(uint64_t leftOut) {
    warn("Left out %d more failed TLS handshakes: %s.", {leftOut, tunnelName_});
}

}  // namespace wc
