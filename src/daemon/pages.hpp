// The bodies of the status endpoint's pages, made from a snapshot of the
// status board: the Prometheus text exposition (version 0.0.4) of /metrics
// and the JSON of /status. Both read the tunnels' counters as they are at
// the call, from whichever thread makes it.
#pragma once

#include <string>
#include <string_view>

#include "daemon/status_board.hpp"
#include "daemon/status_pages.hpp"

namespace wc {

// The program's version and build number as the pages tell them.
struct ProgramBuild {
    std::string version;
    int build = 0;
};

// Every series prefixed "wirecloak_", a tunnel's labelled "tunnel" with its
// name; the TLS listener's series only for tunnels whose listener speaks
// TLS, and the per-tunnel series only for the tunnels that listen. Counters
// and the histograms of each tunnel are the sums over its workers' blocks.
std::string metricsPage(const StatusBoard::Snapshot& board, const ProgramBuild& build);

// {"version", "build" (a number), "start_time", "tunnels": [{"name", "listen",
// "listening", "tls", "connections_open", "certificates": [{"side",
// "subject", "serial", "names", "not_after"}]}], "last_reload": null or
// {"time", "result"}}; times in RFC 3339 form, UTC.
std::string statusPage(const StatusBoard::Snapshot& board, const ProgramBuild& build);

// The pages of `board`, which must outlive them.
StatusPages boardPages(const StatusBoard& board, const ProgramBuild& build);

// A label value as the text exposition writes it between its quotes:
// backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace wc
