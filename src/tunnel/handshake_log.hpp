// The report of failed TLS handshakes on a tunnel's listener, for a tunnel
// that asks for it (log-handshake-failures): one warning per failure, at
// most a few a second, and the number of those left out in a warning of its
// own once their second is over. Without it, failed handshakes are silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "event/loop.hpp"

namespace wc {

// Which reports of a kind are printed: at most `perSecond` in a second that
// begins with the first report after the last second ended; the others are
// counted until the summary takes their number. Not safe across threads by
// itself.
class ReportThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict {
        Print,         // print this report
        LeftOut,       // counted, a summary is already due
        FirstLeftOut,  // counted, the first since the last summary: one is due at summaryDue()
    };

    explicit ReportThrottle(int perSecond) : perSecond_(perSecond) {}

    Verdict take(Clock::time_point now);
    // When the summary of the reports left out is due: the end of the second
    // in which the first of them arose.
    Clock::time_point summaryDue() const { return summaryDue_; }
    // The number left out since the last summary, which it makes.
    uint64_t takeLeftOut();

  private:
    const int perSecond_;
    Clock::time_point windowEnd_{};
    int printed_ = 0;       // reports printed in the second that ends at windowEnd_
    uint64_t leftOut_ = 0;  // since the last summary
    Clock::time_point summaryDue_{};
};

class HandshakeLog : public std::enable_shared_from_this<HandshakeLog> {
  public:
    static constexpr int kPerSecond = 5;

    // The report of the tunnel named `tunnelName`; the summaries are written
    // from `loop`. It ends on its loop, where its timer belongs, whichever
    // thread lets go of it last (a tunnel's share, with its last connection,
    // or a reload). A job that arms the summary holds it too, as another
    // thread's release could otherwise reach the loop first and free it
    // under that job.
    static std::shared_ptr<HandshakeLog> make(EventLoop& loop, std::string tunnelName);
    HandshakeLog(const HandshakeLog&) = delete;
    HandshakeLog& operator=(const HandshakeLog&) = delete;
    // On the loop: the failures left out and not told yet are told now.
    ~HandshakeLog();

    // From any thread: the handshake with the client at `client` (a
    // host-and-port text) failed for `reason`. Warns "Failed TLS handshake
    // from %s: %s." with the client and the tunnel name, the reason appended;
    // or counts it, for "Left out %d more failed TLS handshakes: %s.".
    void failed(const std::string& client, const Error& reason);

  private:
    HandshakeLog(EventLoop& loop, std::string tunnelName);
    void writeSummary();
    void tellLeftOut(uint64_t leftOut);

    const std::string tunnelName_;
    std::mutex mutex_;  // guards throttle_
    ReportThrottle throttle_{kPerSecond};
    EventLoop::Timer summary_;  // on the loop
};

using HandshakeLogPtr = std::shared_ptr<HandshakeLog>;

}  // namespace wc
