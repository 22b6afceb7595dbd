// The status endpoint's page bodies from a board of known counts: the text
// exposition's shape (families, escaping, cumulative histograms), as
// promtool checks it, and the JSON of /status.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/pages.hpp"
#include "event/loop.hpp"
#include "tls_support.hpp"

namespace wc {
namespace {

using test::makeCert;
using test::TestCert;

// Fixed values that the tests below look for again: as labels of the build_info series, and in the
// JSON as the text 1.1 and the number 25926. A change here must be carried into both.
const ProgramBuild kBuild{"1.1", 25926};

// getline drops each newline, so expected lines are written without one, and a newline at the end
// of the page adds no empty last line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Compares whole lines, so a sample whose value merely begins with the wanted one, 10 for 1, does
// not pass.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DaemonPages, LabelValuesEscaped) {
    struct Case {
        std::string value, want;
    };
    // The literals carry C++ escaping of their own: the second value holds one backslash and wants
    // two. In the fifth, three characters (backslash, quote, newline) become six, the newline
    // turning into a backslash and the letter n, which keeps a sample on one line.
    const Case cases[] = {
        {"<127.0.0.1:443 -> web:80>", "<127.0.0.1:443 -> web:80>"},
        {"CN=a\\,b", "CN=a\\\\,b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"one\ntwo", "one\\ntwo"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escapeLabelValue(c.value), c.want) << c.value;
}

// A board of two listening tunnels, one of them TLS with a chain of two
// certificates, and one that failed to listen, with counts written by the
// workers' blocks and the shared one alike.
class BoardTest : public ::testing::Test {
  protected:
    // Made once for the suite, since the tests only read them. The CA comes first because the leaf
    // is made with it, and its name has quotes and a comma for the escaping tests.
    static void SetUpTestSuite() {
        ca = new TestCert(makeCert({"Test \"CA\", Inc", {}, true}));
        leaf = new TestCert(makeCert({"web", {"DNS:web.example", "IP:127.0.0.1"}}, ca));
    }
    static void TearDownTestSuite() {
        delete leaf;
        delete ca;
    }

    // Runs before each test. The order plain, tls, failed is what the tests index: tunnels[0] to
    // tunnels[2] on the page, but counters[0] and counters[1] only, as the failed tunnel gets no
    // counters.
    void SetUp() override {
        Tunnel plain;
        plain.Listen.Addr = "127.0.0.1";
        plain.Listen.Port = 8080;
        plain.Connect.Addr = "backend";
        plain.Connect.Port = 80;
        Tunnel tls = plain;
        tls.Listen.Port = 8443;
        // Leaf first, then CA, in one PEM text: the JSON test expects its certificates in that
        // order.
        tls.Listen.Certs = std::vector<CertKeyPair>{
            {"web.crt", "web.key", leaf->certPem + ca->certPem, leaf->keyPem, ""}};
        Tunnel failed = plain;
        failed.Listen.Port = 9000;

        for (const Tunnel* t : {&plain, &tls, &failed}) {
            TunnelView view = describeTunnel(*t);
            if (t != &failed) {
                auto gate = std::make_shared<ConnectionGate>(loop, 0);
                // The ticket is the connection's place in the count, so the fixture holds it for
                // the whole test; dropped here, the open connections would not read 1.
                tickets.push_back(gate->admit());
                view.connections = gate;
                auto metrics = std::make_shared<TunnelMetrics>();
                view.metrics = metrics;
                // The view and this list point to the same object, so the counts added below still
                // reach the pages although the view is already in the snapshot by then.
                counters.push_back(metrics);
            }
            snapshot.tunnels.push_back(std::move(view));
        }
        snapshot.startTime = 1700000000;
        snapshot.lastLoaded = 1700000100;
        snapshot.reloadsSucceeded = 1;
        snapshot.reloadsFailed = 2;
        // The latest reload failed, 100 seconds after the last successful load, so the pages must
        // keep the two times apart.
        snapshot.lastReload = ReloadOutcome{1700000200, false};

        TunnelMetrics::Slot& p = counters[0]->here();
        p.add(Counter::Accepted, 7);
        p.add(Flow::ToBackend, 1000);
        p.add(Flow::ToClient, 250);
        p.add(RelayEnd::Eof, 5);
        p.add(RelayEnd::IdleTimeout);
        p.add(DialFailure::Refused, 2);
        // 300 and 2000 microseconds fall into different buckets and add up to the 0.0023 seconds
        // that the histogram test expects.
        p.observe(Span::Dial, std::chrono::microseconds(300));
        p.observe(Span::Dial, std::chrono::milliseconds(2));
        TunnelMetrics::Slot& t = counters[1]->here();
        t.add(Counter::Handshakes, 3);
        t.add(TlsVersion::V1_3, 3);
        t.add(HandshakeFailure::NoCertificate);
        t.observe(Span::Handshake, std::chrono::milliseconds(4));
    }

    static TestCert* ca;
    static TestCert* leaf;
    // Declared ahead of the tickets and the snapshot, so it is destroyed after them: the gates
    // were built on this loop.
    EventLoop loop;
    std::vector<ConnectionGate::Ticket> tickets;
    std::vector<std::shared_ptr<TunnelMetrics>> counters;
    StatusBoard::Snapshot snapshot;
};

TestCert* BoardTest::ca = nullptr;
TestCert* BoardTest::leaf = nullptr;

TEST_F(BoardTest, MetricsOfEachTunnelThatListens) {
    const std::vector<std::string> lines = linesOf(metricsPage(snapshot, kBuild));
    const std::string plain = "tunnel=\"<127.0.0.1:8080 -> backend:80>\"";
    const std::string tls = "tunnel=\"<127.0.0.1:8443 -> backend:80>\"";
    // The plain literals are wrapped in std::string because a braced list in a range-for needs one
    // element type. The samples of 0 show that a series is present before its first event.
    for (const std::string& want : {
             "wirecloak_connections_open{" + plain + "} 1",
             "wirecloak_connections_accepted_total{" + plain + "} 7",
             "wirecloak_bytes_total{" + plain + ",direction=\"to_backend\"} 1000",
             "wirecloak_bytes_total{" + plain + ",direction=\"to_client\"} 250",
             "wirecloak_relays_ended_total{" + plain + ",how=\"eof\"} 5",
             "wirecloak_relays_ended_total{" + plain + ",how=\"idle_timeout\"} 1",
             "wirecloak_relays_ended_total{" + plain + ",how=\"reload_removed\"} 0",
             "wirecloak_backend_dial_failures_total{" + plain + ",reason=\"refused\"} 2",
             "wirecloak_backend_dial_failures_total{" + tls + ",reason=\"lookup\"} 0",
             "wirecloak_handshakes_total{" + tls + "} 3",
             "wirecloak_protocol_version_total{" + tls + ",version=\"TLSv1.3\"} 3",
             "wirecloak_handshake_failures_total{" + tls + ",reason=\"no_certificate\"} 1",
             "wirecloak_handshake_failures_total{" + tls + ",reason=\"plain_http\"} 0",
             std::string("wirecloak_reloads_total{result=\"success\"} 1"),
             std::string("wirecloak_reloads_total{result=\"failure\"} 2"),
             std::string("wirecloak_last_reload_success_timestamp_seconds 1700000100"),
             std::string("wirecloak_start_time_seconds 1700000000"),
             std::string("wirecloak_build_info{version=\"1.1\",build=\"25926\"} 1"),
         })
        EXPECT_TRUE(has(lines, want)) << want;
    // The list above cannot notice surplus lines, so this pass looks for series that must not be
    // there.
    for (const std::string& line : lines) {
        // The listener's TLS series only where it speaks TLS; nothing of the
        // tunnel that does not listen.
        if (line.starts_with("wirecloak_handshake") || line.starts_with("wirecloak_sessions") ||
            line.starts_with("wirecloak_protocol")) {
            EXPECT_EQ(line.find(plain), std::string::npos) << line;
        }
        EXPECT_EQ(line.find("127.0.0.1:9000"), std::string::npos) << line;
    }
}

TEST_F(BoardTest, HistogramsCumulativeWithInfSumAndCount) {
    const std::vector<std::string> lines = linesOf(metricsPage(snapshot, kBuild));
    const std::string plain = "tunnel=\"<127.0.0.1:8080 -> backend:80>\"";
    std::vector<std::string> buckets;
    for (const std::string& line : lines) {
        // The prefix stops before the le label, so it gathers all buckets of this one tunnel in
        // page order, which the indexes below rely on.
        if (line.starts_with("wirecloak_backend_dial_seconds_bucket{" + plain))
            buckets.push_back(line);
    }
    // One bucket per bound and one for +Inf. It must be an ASSERT, as the lines below index up to
    // 16.
    ASSERT_EQ(buckets.size(), kSpanBoundsMicros.size() + 1);
    const std::string head = "wirecloak_backend_dial_seconds_bucket{" + plain + ",le=";
    EXPECT_EQ(buckets[0], head + "\"0.0001\"} 0");
    EXPECT_EQ(buckets[1], head + "\"0.00025\"} 0");
    // 300 microseconds lie above 0.00025 and within 0.0005 seconds, so the count starts here. The
    // 2 ms join at 0.0025, and as buckets are cumulative the count stays 2 up to +Inf.
    EXPECT_EQ(buckets[2], head + "\"0.0005\"} 1");
    EXPECT_EQ(buckets[4], head + "\"0.0025\"} 2");
    EXPECT_EQ(buckets[15], head + "\"10\"} 2");
    EXPECT_EQ(buckets[16], head + "\"+Inf\"} 2");
    EXPECT_TRUE(has(lines, "wirecloak_backend_dial_seconds_sum{" + plain + "} 0.0023"));
    EXPECT_TRUE(has(lines, "wirecloak_backend_dial_seconds_count{" + plain + "} 2"));
    // One HELP and one TYPE per family, before its samples.
    int types = 0;
    for (const std::string& line : lines)
        types += line == "# TYPE wirecloak_backend_dial_seconds histogram";
    // A header repeated for each listening tunnel would make this 2.
    EXPECT_EQ(types, 1);
}

TEST_F(BoardTest, CertificatesOfTheChainWithEscapedSubjects) {
    const std::vector<std::string> lines = linesOf(metricsPage(snapshot, kBuild));
    int certs = 0;
    for (const std::string& line : lines) {
        if (!line.starts_with("wirecloak_certificate_not_after_timestamp_seconds{")) continue;
        ++certs;
        EXPECT_NE(line.find("side=\"listen\""), std::string::npos) << line;
    }
    // Both come from the TLS tunnel's chain, the leaf and the CA; the other tunnels have no
    // certificates.
    EXPECT_EQ(certs, 2);
    // RFC 2253 escapes the quotes and the comma, the exposition each backslash and quote.
    bool caSeen = false;
    // Two layers of escaping: the comma gets one backslash from the name's text form, which the
    // exposition doubles; a quote becomes backslash and quote, then three backslashes and a quote.
    for (const std::string& line : lines)
        caSeen |= line.find("subject=\"CN=Test \\\\\\\"CA\\\\\\\"\\\\, Inc\"") != std::string::npos;
    EXPECT_TRUE(caSeen);
}

TEST_F(BoardTest, PromtoolFindsNoProblem) {
    // The shell prints a path when it finds the command and nothing otherwise, so empty output
    // means skip.
    if (test::runCommand({"sh", "-c", "command -v promtool"}).empty())
        GTEST_SKIP() << "promtool is missing (scripts/bootstrap installs prometheus)";
    test::TempDir dir;
    const std::string page = dir.write("metrics.txt", metricsPage(snapshot, kBuild));
    // Joins error output and exit status into the one string that is returned, the status last.
    const std::string out = test::runCommand(
        {"sh", "-c", "promtool check metrics < " + page + " 2>&1; echo status=$?"});
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("status=0"), 0u) << out;  // not a word besides
}

TEST_F(BoardTest, StatusJson) {
    const std::string page = statusPage(snapshot, kBuild);
    const nlohmann::json status = nlohmann::json::parse(page);
    EXPECT_EQ(status["version"], "1.1");
    EXPECT_EQ(status["build"], 25926);
    // 1700000000 in UTC; the failed reload, 200 seconds later, gives 22:16:40.
    EXPECT_EQ(status["start_time"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(status["last_reload"]["time"], "2023-11-14T22:16:40Z");
    EXPECT_EQ(status["last_reload"]["result"], "failure");
    const nlohmann::json& tunnels = status["tunnels"];
    // Stops the test on a wrong size, since indexing a const JSON array past its end is undefined.
    ASSERT_EQ(tunnels.size(), 3u);
    EXPECT_EQ(tunnels[0]["name"], "<127.0.0.1:8080 -> backend:80>");
    EXPECT_EQ(tunnels[0]["listen"], "127.0.0.1:8080");
    EXPECT_EQ(tunnels[0]["listening"], true);
    EXPECT_EQ(tunnels[0]["tls"], false);
    EXPECT_EQ(tunnels[0]["connections_open"], 1);
    EXPECT_TRUE(tunnels[0]["certificates"].empty());
    EXPECT_EQ(tunnels[2]["listening"], false);
    EXPECT_EQ(tunnels[2]["connections_open"], 0);
    const nlohmann::json& certs = tunnels[1]["certificates"];
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0]["side"], "listen");
    EXPECT_EQ(certs[0]["subject"], "CN=web");
    EXPECT_EQ(certs[0]["names"], nlohmann::json({"DNS:web.example", "IP:127.0.0.1"}));
    // The end date and serial come from makeCert, so only their form is checked.
    EXPECT_TRUE(certs[0]["not_after"].get<std::string>().ends_with("Z"));
    EXPECT_FALSE(certs[0]["serial"].get<std::string>().empty());
    // After parsing, only the name's own escaping is left, without the second layer of the metrics
    // page.
    EXPECT_EQ(certs[1]["subject"], "CN=Test \\\"CA\\\"\\, Inc");

    // Each test has its own fixture, so clearing this leaves the other tests' boards alone.
    snapshot.lastReload.reset();
    EXPECT_TRUE(nlohmann::json::parse(statusPage(snapshot, kBuild))["last_reload"].is_null());
}

}  // namespace
}  // namespace wc
