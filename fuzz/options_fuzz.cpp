// The option parser on arbitrary command lines: the input split at NUL bytes
// is the argument list after the program name. A parse either ends the
// process (status 2 with the message and the listing, or 0 with the listing
// alone) or gives options and no diagnostics.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (;;) {
        const size_t nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    const wc::ParseOutcome out = wc::parseOptions("wirecloak", args);
    const std::string listing = wc::optionListing("wirecloak");
    if (!out.exit && !out.diagnostics.empty()) __builtin_trap();
    if (out.exit && out.status == 0 && out.diagnostics != listing) __builtin_trap();
    if (out.exit && out.status == 2 && !out.diagnostics.ends_with("\n" + listing)) __builtin_trap();
    if (out.exit && out.status != 0 && out.status != 2) __builtin_trap();
    return 0;
}
