// A tunnel's counters: the sums over the workers' blocks while they are
// written, the histograms' buckets, and the kinds of failed dials as real
// dials fail.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "event/workers.hpp"
#include "loop_support.hpp"
#include "tls/client.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/metrics.hpp"
#include "tunnel/tls_conn.hpp"

namespace wc {
namespace {

using namespace std::chrono_literals;

TEST(TunnelMetrics, SumsEveryBlockWhileTheyAreWritten) {
    // The workers run to the end of the process, as the daemon's do.
    static Workers* workers = new Workers(3);
    TunnelMetrics metrics;
    constexpr int kRounds = 20000;
    std::atomic<bool> done{false};
    // A scrape that reads while the blocks are written, as the endpoint does.
    std::thread scraper([&] {
        uint64_t last = 0;
        while (!done.load()) {
            const uint64_t now = metrics.sum()[Flow::ToBackend];
            EXPECT_GE(now, last);
            last = now;
        }
    });
    std::vector<std::future<void>> writers;
    for (std::size_t w = 0; w < workers->size(); ++w) {
        auto finished = std::make_shared<std::promise<void>>();
        writers.push_back(finished->get_future());
        workers->loop(w).post([&metrics, w, finished] {
            TunnelMetrics::Slot& own = metrics.here();
            for (int i = 0; i < kRounds; ++i) {
                own.add(Flow::ToBackend, w + 1);
                own.add(RelayEnd::Reset);
            }
            own.observe(Span::Dial, 3ms);
            finished->set_value();
        });
    }
    // Two threads that are no worker share one block.
    std::vector<std::thread> others;
    for (int t = 0; t < 2; ++t) {
        others.emplace_back([&metrics] {
            for (int i = 0; i < kRounds; ++i)
                metrics.here().add(Flow::ToBackend, 10);
        });
    }
    for (std::future<void>& w : writers)
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    for (std::thread& t : others)
        t.join();
    done = true;
    scraper.join();

    const MetricTotals totals = metrics.sum();
    EXPECT_EQ(totals[Flow::ToBackend], uint64_t{kRounds} * (1 + 2 + 3 + 2 * 10));
    EXPECT_EQ(totals[RelayEnd::Reset], uint64_t{kRounds} * 3);
    EXPECT_EQ(totals[Flow::ToClient], 0u);
    const SpanTotals dials = totals.span(Span::Dial);
    EXPECT_EQ(dials.count(), 3u);
    EXPECT_DOUBLE_EQ(dials.sumSeconds, 0.009);
}

TEST(TunnelMetrics, HistogramBucketsAreCumulativeAndInclusive) {
    TunnelMetrics metrics;
    TunnelMetrics::Slot& slot = metrics.here();
    // A bound's own value falls into its bucket; beyond the last, +Inf only.
    for (const std::chrono::nanoseconds took :
         {std::chrono::nanoseconds(0), std::chrono::nanoseconds(100us),
          std::chrono::nanoseconds(100us) + 1ns, std::chrono::nanoseconds(3s),
          std::chrono::nanoseconds(11s), std::chrono::nanoseconds(-5ns)})
        slot.observe(Span::Handshake, took);
    const SpanTotals h = metrics.sum().span(Span::Handshake);
    ASSERT_EQ(h.cumulative.size(), kSpanBoundsMicros.size() + 1);
    const auto at = [&](int64_t micros) {
        for (std::size_t i = 0; i < kSpanBoundsMicros.size(); ++i) {
            if (kSpanBoundsMicros[i] == micros) return h.cumulative[i];
        }
        ADD_FAILURE() << "no bound " << micros;
        return uint64_t{0};
    };
    EXPECT_EQ(at(100), 3u);  // 0, 100 us and the negative span, taken as 0
    EXPECT_EQ(at(250), 4u);
    EXPECT_EQ(at(2500000), 4u);
    EXPECT_EQ(at(5000000), 5u);
    EXPECT_EQ(at(10000000), 5u);
    EXPECT_EQ(h.count(), 6u);
    EXPECT_NEAR(h.sumSeconds, 14.000200001, 1e-12);
    EXPECT_EQ(metrics.sum().span(Span::Dial).count(), 0u);
}

// A backend that answers every connection with a line of plain text.
class PlainTextBackend {
  public:
    PlainTextBackend()
        : thread_([this] {
              const int fd = listener_.accept();
              if (fd < 0) return;
              test::Peer peer(fd);
              peer.writeAll("HTTP/1.1 400 Bad Request\r\n\r\n");
              peer.readSome(std::span<char>(buf_));
          }) {}
    ~PlainTextBackend() {
        // A connection of our own ends the accept if no dial came.
        test::Peer::connect(listener_.port());
        thread_.join();
    }
    uint16_t port() const { return listener_.port(); }

  private:
    test::LoopbackListener listener_;
    char buf_[64];
    std::thread thread_;
};

TEST(TunnelMetrics, DialFailuresByKind) {
    // The loop lives on, as the daemon's do: the lookup thread may still be
    // waking it after its answer has been taken.
    static test::Loop& loop = *new test::Loop;
    const test::LoopbackListener silent;  // takes connections, never answers
    const std::string silentText = "127.0.0.1:" + std::to_string(silent.port());
    const std::string deadText = "127.0.0.1:" + std::to_string(test::freePort());
    Tunnel tunnel;
    tunnel.Connect.ConnectTLS = true;
    tunnel.Connect.Addr = "127.0.0.1";
    tunnel.Connect.ServerVerify = "skip";
    Result<ClientSettings> tls = ClientSettings::build(tunnel);
    ASSERT_TRUE(tls.ok());

    struct Case {
        std::string text;
        int32_t timeout;
        bool tls;
        DialFailure want;
    };
    PlainTextBackend plainText;
    const Case cases[] = {
        {silentText, -1, false, DialFailure::Timeout},
        // The TCP connect succeeds; the backend's handshake never comes.
        {silentText, 1, true, DialFailure::Timeout},
        {deadText, 0, false, DialFailure::Refused},
        {deadText, 0, true, DialFailure::Refused},
        {"no-such-host.invalid:80", 0, false, DialFailure::Lookup},
        {"no-such-host.invalid:80", 0, true, DialFailure::Lookup},
        {"127.0.0.1:" + std::to_string(plainText.port()), 5, true, DialFailure::Tls},
        {"127.0.0.1:70000", 0, false, DialFailure::Other},
    };
    for (const Case& c : cases) {
        Result<std::unique_ptr<Conn>> dialed = loop.run([&]() {
            return c.tls ? dialTls(c.text, c.timeout, *tls) : dialTcp(c.text, c.timeout);
        });
        ASSERT_FALSE(dialed.ok()) << c.text;
        EXPECT_EQ(dialFailure(dialed.error(), c.tls), c.want)
            << c.text << (c.tls ? " over TLS: " : ": ") << dialed.error()->text;
    }
}

}  // namespace
}  // namespace wc
