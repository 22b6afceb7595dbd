// The pages that the status endpoint serves.
#pragma once

#include <functional>
#include <string>

namespace wc {

// Each page is made afresh for every request, on the endpoint's own thread,
// while the workers run: what a page reads must be safe to read from there.
struct StatusPages {
    std::function<std::string()> metrics;  // Prometheus text exposition, version 0.0.4
    std::function<std::string()> status;   // one JSON object
};

}  // namespace wc
