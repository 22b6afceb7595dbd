/*
 * Parses command-line arguments into option values and renders the usage listing, both from one
 * constant table. The parser walks the arguments left to right, looks each name up in the table,
 * and either stores a value or returns early with an exit status and text. Failures append the
 * listing to their message, so a new table row reaches the parser, the listing and the error
 * output together.
 */
#include "cli/options.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "console/format.hpp"

namespace wc {
namespace {

// The member pointer lets a single branch of the parser set whichever boolean field a row names.
struct OptionSpec {
    std::string_view name;
    std::string_view help;
    bool Options::*flag;  // null for the one text option, --config
};

// In registration order; the listing sorts them by name.
constexpr std::array<OptionSpec, 9> kOptions{{
    {"foreground", "Running in the foreground, don't create fork process.", &Options::foreground},
    {"daemon", "Create fork process with configured user and group (internal used).",
     &Options::daemon},
    {"show-pid", "Show process ID.", &Options::showPid},
    {"showcfg", "Show current configuration.", &Options::showcfg},
    {"passphrase", "Whether to display pass phrase when displaying configuration.",
     &Options::passphrase},
    {"help", "Display the usage.", &Options::help},
    {"version", "Display version information.", &Options::version},
    {"mono", "Disable to colorize the output.", &Options::mono},
    {"config", "Specify a configuration file.", nullptr},
}};

// Matches the whole name, case included, so abbreviations are not found. The result points into
// the constant table and stays valid.
const OptionSpec* findOption(std::string_view name) {
    for (const OptionSpec& o : kOptions) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

// Accepts just the spellings listed; "yes", "tRUE" and an empty text return false and leave `out`
// untouched.
bool parseBool(std::string_view text, bool& out) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
        out = true;
        return true;
    }
    if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
        out = false;
        return true;
    }
    return false;
}

}  // namespace

std::string optionListing(const std::string& program) {
    std::array<const OptionSpec*, kOptions.size()> sorted;
    for (size_t i = 0; i < kOptions.size(); ++i)
        sorted[i] = &kOptions[i];
    // Sorts pointers, since the table itself is constant and keeps its own order.
    std::sort(sorted.begin(), sorted.end(),
              [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });
    std::string out = "Usage of " + program + ":\n";
    for (const OptionSpec* o : sorted) {
        out.append("  -").append(o->name);
        if (!o->flag) out += " string";
        out.append("\n    \t").append(o->help).append("\n");
    }
    return out;
}

ParseOutcome parseOptions(const std::string& program, const std::vector<std::string>& args) {
    ParseOutcome result;
    auto fail = [&](const std::string& message) {
        result.exit = true;
        result.status = 2;
        result.diagnostics = message + "\n" + optionListing(program);
        return result;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument, a lone "-" or a word without a dash ends the walk; what follows is
        // ignored without an error.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options and is consumed
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + arg);
        }
        std::string_view value;
        bool hasValue = false;
        // Splits at the first '=', so "-config=a=b" gives the name "config" and the value "a=b".
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        const OptionSpec* spec = findOption(name);
        if (!spec) {
            // "h" has no table row, so it is caught here and ends the parse at once, whereas
            // "help" merely sets its flag.
            if (name == "h") {
                result.exit = true;
                result.status = 0;
                result.diagnostics = optionListing(program);
                return result;
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (spec->flag) {
            // A bare flag means true and never takes the next argument: "-mono false" turns mono
            // on, then "false" ends the walk.
            bool on = true;
            if (hasValue && !parseBool(value, on)) {
                return fail(fillTemplate("invalid boolean value %q for -%s: %v",
                                         {value, name, "parse error"}));
            }
            result.options.*(spec->flag) = on;
            continue;
        }
        // The next argument is taken even if it starts with a dash: "-config -mono" stores
        // "-mono". "-config=" counts as having a value, an empty one.
        if (!hasValue) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
            value = args[++i];
        }
        // A repeated option overwrites the earlier value, so the last one wins.
        result.options.config = std::string(value);
    }
    return result;
}

}  // namespace wc
