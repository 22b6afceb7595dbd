#include "daemon/status_pages.hpp"

#include <chrono>

namespace wc {

StatusPages basicStatusPages(std::string_view version, int build) {
    const auto started = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const std::string v(version), b = std::to_string(build), since = std::to_string(started);
    StatusPages pages;
    pages.metrics = [v, b, since] {
        return "# HELP wirecloak_build_info The version and build of the running program.\n"
               "# TYPE wirecloak_build_info gauge\n"
               "wirecloak_build_info{version=\"" +
               v + "\",build=\"" + b +
               "\"} 1\n"
               "# HELP wirecloak_start_time_seconds When the process started, in seconds since "
               "the epoch.\n"
               "# TYPE wirecloak_start_time_seconds gauge\n"
               "wirecloak_start_time_seconds " +
               since + "\n";
    };
    pages.status = [v, b, since] {
        return "{\"version\":\"" + v + "\",\"build\":" + b + ",\"start_time\":" + since + "}\n";
    };
    return pages;
}

}  // namespace wc
