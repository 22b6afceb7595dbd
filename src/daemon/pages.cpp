#include "daemon/pages.hpp"

#include <charconv>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/model.hpp"

namespace wc {
namespace {

using Label = std::pair<std::string_view, std::string_view>;

std::string number(double value) {
    char buf[400];  // the longest double in fixed form
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

std::string number(uint64_t value) {
    return std::to_string(value);
}

std::string number(int64_t value) {
    return std::to_string(value);
}

// One metric family of the exposition: its HELP and TYPE lines and its
// samples, written out when it ends, and only when it has samples.
class Family {
  public:
    Family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
        : out_(out), name_("wirecloak_" + std::string(name)), type_(type), help_(help) {}
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;
    ~Family() {
        if (samples_.empty()) return;
        out_ += "# HELP " + name_ + " " + std::string(help_) + "\n";
        out_ += "# TYPE " + name_ + " " + std::string(type_) + "\n";
        out_ += samples_;
    }

    // A sample of the family's own name with `suffix` (a histogram's
    // "_bucket", "_sum", "_count"), its labels and `extra` after them.
    void sample(std::span<const Label> labels, const std::string& value,
                std::string_view suffix = {}, std::optional<Label> extra = {}) {
        samples_ += name_;
        samples_ += suffix;
        bool first = true;
        const auto label = [this, &first](const Label& l) {
            samples_ += first ? "{" : ",";
            first = false;
            samples_ += l.first;
            samples_ += "=\"" + escapeLabelValue(l.second) + "\"";
        };
        for (const Label& l : labels)
            label(l);
        if (extra) label(*extra);
        if (!labels.empty() || extra) samples_ += "}";
        samples_ += " " + value + "\n";
    }
    void sample(std::initializer_list<Label> labels, const std::string& value) {
        sample(std::span<const Label>(labels.begin(), labels.size()), value);
    }

    void histogram(std::span<const Label> labels, const SpanTotals& totals) {
        for (std::size_t i = 0; i < totals.cumulative.size(); ++i) {
            const std::string le = i < kSpanBoundsMicros.size()
                                       ? number(static_cast<double>(kSpanBoundsMicros[i]) / 1e6)
                                       : "+Inf";
            sample(labels, number(totals.cumulative[i]), "_bucket", Label{"le", le});
        }
        sample(labels, number(totals.sumSeconds), "_sum");
        sample(labels, number(totals.count()), "_count");
    }

  private:
    std::string& out_;
    std::string name_;
    std::string_view type_;
    std::string_view help_;
    std::string samples_;
};

// A tunnel that listens, with its counters as read once for the page.
struct Listening {
    const TunnelView& view;
    MetricTotals totals;
};

using Sampler = std::function<void(Family&, const Listening&, const Label& tunnel)>;

// A family with the samples of every tunnel that listens; `tlsOnly`: of
// those whose listener speaks TLS.
void perTunnel(std::string& out, const std::vector<Listening>& tunnels, std::string_view name,
               std::string_view type, std::string_view help, const Sampler& sampler,
               bool tlsOnly = false) {
    Family family(out, name, type, help);
    for (const Listening& t : tunnels) {
        if (!tlsOnly || t.view.tls) sampler(family, t, Label{"tunnel", t.view.name});
    }
}

// A counter of one kind.
Sampler counter(Counter kind) {
    return [kind](Family& f, const Listening& t, const Label& tunnel) {
        f.sample({tunnel}, number(t.totals[kind]));
    };
}

// A counter per value of a labelled kind, every value told, zeros too.
template <class Kind>
Sampler labelled(std::string_view label) {
    return [label](Family& f, const Listening& t, const Label& tunnel) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(Kind::kCount); ++i) {
            const auto kind = static_cast<Kind>(i);
            f.sample({tunnel, Label{label, labelOf(kind)}}, number(t.totals[kind]));
        }
    };
}

Sampler histogram(Span which) {
    return [which](Family& f, const Listening& t, const Label& tunnel) {
        const Label labels[] = {tunnel};
        f.histogram(labels, t.totals.span(which));
    };
}

std::string rfc3339(int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

// A JSON object written member by member.
class JsonObject {
  public:
    explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;
    ~JsonObject() { out_ += '}'; }

    // The member's key; its value is written next, into the same text.
    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += encodeJsonString(name) + ":";
        return out_;
    }
    void text(std::string_view name, std::string_view value) {
        key(name) += encodeJsonString(value);
    }
    void raw(std::string_view name, std::string_view value) { key(name) += value; }

  private:
    std::string& out_;
    bool first_ = true;
};

// A JSON array of the items, each written by `write`.
template <class Items, class Write>
void jsonArray(std::string& out, const Items& items, Write write) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        write(item);
    }
    out += ']';
}

void certificateJson(std::string& out, const TunnelCertificate& cert) {
    JsonObject object(out);
    object.text("side", cert.side);
    object.text("subject", cert.summary.subject);
    object.text("serial", cert.summary.serial);
    jsonArray(object.key("names"), cert.summary.names,
              [&out](const std::string& name) { out += encodeJsonString(name); });
    object.text("not_after", rfc3339(cert.summary.notAfter));
}

void tunnelJson(std::string& out, const TunnelView& tunnel) {
    JsonObject object(out);
    object.text("name", tunnel.name);
    object.text("listen", tunnel.listenAddress);
    object.raw("listening", tunnel.listening() ? "true" : "false");
    object.raw("tls", tunnel.tls ? "true" : "false");
    object.raw("connections_open",
               tunnel.connections ? std::to_string(tunnel.connections->held()) : "0");
    jsonArray(object.key("certificates"), tunnel.certificates,
              [&out](const TunnelCertificate& cert) { certificateJson(out, cert); });
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string metricsPage(const StatusBoard::Snapshot& board, const ProgramBuild& build) {
    std::vector<Listening> tunnels;
    for (const TunnelView& view : board.tunnels) {
        if (view.listening()) tunnels.push_back({view, view.metrics->sum()});
    }
    std::string out;
    const auto each = [&](std::string_view name, std::string_view type, std::string_view help,
                          const Sampler& sampler, bool tlsOnly = false) {
        perTunnel(out, tunnels, name, type, help, sampler, tlsOnly);
    };
    each("connections_open", "gauge", "Client connections open, from their accept to their close.",
         [](Family& f, const Listening& t, const Label& tunnel) {
             f.sample({tunnel}, number(static_cast<int64_t>(t.view.connections->held())));
         });
    each("connections_accepted_total", "counter", "Client connections accepted.",
         counter(Counter::Accepted));
    each("connections_waiting_total", "counter",
         "Times the listener stopped taking connections, the tunnel holding its max-connections.",
         counter(Counter::Waiting));
    each("relays_ended_total", "counter", "Relays ended, by how they ended.",
         labelled<RelayEnd>("how"));
    each("bytes_total", "counter", "Bytes relayed, read from one side for the other.",
         labelled<Flow>("direction"));
    each("handshakes_total", "counter", "TLS handshakes with clients that succeeded.",
         counter(Counter::Handshakes), true);
    each("handshake_failures_total", "counter",
         "TLS handshakes with clients that failed, by reason.",
         labelled<HandshakeFailure>("reason"), true);
    each("handshake_seconds", "histogram",
         "Time of the TLS handshakes with clients that succeeded.", histogram(Span::Handshake),
         true);
    each("sessions_resumed_total", "counter", "TLS handshakes with clients that resumed a session.",
         counter(Counter::SessionsResumed), true);
    each("protocol_version_total", "counter", "TLS handshakes with clients, by protocol version.",
         labelled<TlsVersion>("version"), true);
    each("backend_dial_failures_total", "counter", "Backend dials that failed, by reason.",
         labelled<DialFailure>("reason"));
    each("backend_dial_seconds", "histogram",
         "Time of the backend dials that succeeded, TCP connect and TLS handshake.",
         histogram(Span::Dial));
    each("proxy_header_failures_total", "counter",
         "Clients without a valid PROXY protocol header in time.",
         counter(Counter::ProxyHeaderFailures));
    each("accept_failures_total", "counter", "Failed accepts on the listener.",
         counter(Counter::AcceptFailures));
    each("certificate_not_after_timestamp_seconds", "gauge",
         "End of the validity of each certificate the configuration loaded.",
         [](Family& f, const Listening& t, const Label& tunnel) {
             for (const TunnelCertificate& cert : t.view.certificates) {
                 f.sample({tunnel, Label{"side", cert.side}, Label{"subject", cert.summary.subject},
                           Label{"serial", cert.summary.serial}},
                          number(cert.summary.notAfter));
             }
         });
    {
        Family f(out, "reloads_total", "counter", "Reloads of the configuration, by result.");
        f.sample({Label{"result", "success"}}, number(board.reloadsSucceeded));
        f.sample({Label{"result", "failure"}}, number(board.reloadsFailed));
    }
    Family(
        out, "last_reload_success_timestamp_seconds", "gauge",
        "When the running configuration was loaded: the start or the last reload that succeeded.")
        .sample({}, number(board.lastLoaded));
    Family(out, "start_time_seconds", "gauge", "When the service started.")
        .sample({}, number(board.startTime));
    Family(out, "build_info", "gauge", "The version and build number, as labels.")
        .sample({Label{"version", build.version}, Label{"build", std::to_string(build.build)}},
                "1");
    return out;
}

std::string statusPage(const StatusBoard::Snapshot& board, const ProgramBuild& build) {
    std::string out;
    {
        JsonObject object(out);
        object.text("version", build.version);
        object.raw("build", std::to_string(build.build));
        object.text("start_time", rfc3339(board.startTime));
        jsonArray(object.key("tunnels"), board.tunnels,
                  [&out](const TunnelView& tunnel) { tunnelJson(out, tunnel); });
        std::string& reload = object.key("last_reload");
        if (!board.lastReload) {
            reload += "null";
        } else {
            JsonObject last(reload);
            last.text("time", rfc3339(board.lastReload->time));
            last.text("result", board.lastReload->succeeded ? "success" : "failure");
        }
    }
    out += '\n';
    return out;
}

StatusPages boardPages(const StatusBoard& board, const ProgramBuild& build) {
    StatusPages pages;
    pages.metrics = [&board, build] { return metricsPage(*board.snapshot(), build); };
    pages.status = [&board, build] { return statusPage(*board.snapshot(), build); };
    return pages;
}

}  // namespace wc
