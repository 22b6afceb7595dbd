// The nine command-line options and their parser.
//
// Options are written with one or two dashes. Switches take no value, or one
// after "=" (1 t T true TRUE True / 0 f F false FALSE False); --config takes
// its value after "=" or from the next argument. Parsing stops at the first
// argument that is not an option, at "-" alone, and after "--".
#pragma once

#include <string>
#include <vector>

namespace wc {

struct Options {
    bool foreground = false;
    bool daemon = false;
    bool showPid = false;
    bool showcfg = false;
    bool passphrase = false;
    bool help = false;
    bool version = false;
    bool mono = false;
    std::string config;
};

// What the parser decided. When `exit` is set, the process must write
// `diagnostics` to standard error and end with `status` (2 for a bad command
// line, 0 after the option listing that -h asks for).
struct ParseOutcome {
    Options options;
    bool exit = false;
    int status = 0;
    std::string diagnostics;
};

// Parses the arguments after the program name; `program` is the first
// argument as given, shown in the option listing.
ParseOutcome parseOptions(const std::string& program, const std::vector<std::string>& args);

// The option listing: "Usage of <program>:" and every option with its help.
std::string optionListing(const std::string& program);

}  // namespace wc
