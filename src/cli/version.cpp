/*
 * Keeps the highest revision number folded so far in one variable and prints it in the version
 * line. GetBuild() has to see the keywords before the line is made, or the build shows as 0.
 */
#include "cli/version.hpp"

#include <unistd.h>

#include <charconv>

#include "common/output.hpp"
#include "common/text.hpp"
#include "console/format.hpp"
#include "console/reporter.hpp"

namespace wc {
namespace {
int gBuild = 0;
}

int AtoiDef(std::string_view text, int fallback) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // from_chars takes a minus but no plus, so the plus is stripped above; without this check
        // "+-5" would read as -5.
        if (!text.empty() && text.front() == '-') return fallback;
    }
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return fallback;
    return value;
}

void GetBuild(std::string_view keyword) {
    size_t colon = keyword.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view rest = keyword.substr(colon + 1);
    // Drops the closing "$": "$Rev: 6137 $" leaves " 6137 " here, which trims to 6137. Unreadable
    // text becomes 0 and so never raises the build.
    if (!rest.empty()) rest.remove_suffix(1);
    const int build = AtoiDef(trimBytes(rest, " "), 0);
    if (build > gBuild) gBuild = build;
}

int buildNumber() {
    return gBuild;
}

std::string versionLine(bool mono) {
    const char* tmpl = mono ? "\nWireCloak (version %s, build %d)\n"
                            : "\n\033[38;5;13;1mWireCloak \033[0m(version \033[38;5;27m%s\033[0m, "
                              "build \033[38;5;33m%d\033[0m)\n";
    return fillTemplate(tmpl, {kVersion, gBuild});
}

void showVersion() {
    writeAll(STDOUT_FILENO, versionLine(monochrome()));
}

}  // namespace wc
