/*
 * Builds the whole help text in memory, then writes it to standard output in one call.
 * usageScreen() prepares the coloured option names and the locations paragraph once and appends
 * four numbered sections, each a synopsis line followed by its entries. The executable's directory
 * comes from the name stored by setProgramName(), so that call has to come first for the directory
 * to appear.
 */
#include "cli/usage.hpp"

#include <unistd.h>

#include "common/output.hpp"
#include "common/program.hpp"
#include "console/format.hpp"

namespace wc {
namespace {

// The leading 0 drops the bold that a synopsis line opens before its number; the closing reset
// leaves the rest of that line unstyled.
const std::string kName = "\033[0;34;1mwirecloak\033[0m";

std::string option(const char* name) {
    return std::string("\033[31m") + name + "\033[0m";
}

std::string locationsParagraph() {
    std::string paragraph =
        "     Specify a configuration file. By default, it uses the following files in order:\n";
    // This fails when no program name was stored, the name leads to no executable, or the working
    // directory can't be read. The result is dereferenced only on success, because reading the
    // value of a failed Result throws.
    if (Result<std::string> dir = ExecDir()) {
        // The directory is inserted literally: it is never read as a template.
        paragraph += "      - \033[38;5;27m" + *dir +
                     "/wirecloak.json\033[0m\n        (directory where the command is located)\n";
    } else {
        paragraph +=
            "      - \033[38;5;27mwirecloak.json\033[0m in the directory where the command is "
            "located\n";
    }
    paragraph += "      - \033[38;5;27m~/wirecloak.json\033[0m\n";
    paragraph += "      - \033[38;5;27m/etc/wirecloak/config.json\033[0m\n\n";
    return paragraph;
}

}  // namespace

std::string usageScreen() {
    const std::string config =
        option("--config") + "\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>";
    const std::string mono = option("--mono"), foreground = option("--foreground"),
                      showPid = option("--show-pid"), daemon = option("--daemon"),
                      showcfg = option("--showcfg"), passphrase = option("--passphrase"),
                      help = option("--help"), version = option("--version");
    // Built once for sections 1 and 2, so both show the same directory and the executable is
    // searched for only once per screen.
    const std::string locations = locationsParagraph();
    // Joins by concatenation, not through fillTemplate, so a percent sign in the directory name
    // stays as it is. Each description brings its own indentation and closing blank line.
    auto entry = [](const std::string& token, std::string_view description) {
        return "   " + token + "\n" + std::string(description);
    };

    std::string screen = "\033[1mUsage:\033[0m\n\n";
    // The values fill the %s marks in order: six marks here, six values. A token added to the
    // synopsis needs both.
    screen += fillTemplate("\033[1m1. %s %s [%s] [%s] [%s] [%s]\n\n",
                           {kName, config, mono, foreground, showPid, daemon});
    screen += "   Run as daemon service.\n\n";
    screen += entry(config, locations);
    screen += entry(foreground, "     Running in the foreground, don't create fork process.\n\n");
    screen += entry(showPid, "     Display process ID.\n\n");
    screen += entry(mono, "     Disable to colorize the output.\n\n");
    screen += entry(daemon,
                    "     Create fork process with configured user and group (internal used).\n\n");
    screen += fillTemplate("\033[1m2. %s %s [%s] [%s] [%s]\n\n",
                           {kName, showcfg, config, passphrase, mono});
    screen += "   Display current configuration.\n\n";
    screen += entry(showcfg, "     Show current configuration.\n\n");
    screen += entry(config, locations);
    screen +=
        entry(passphrase, "     Whether to display pass phrase when displaying configuration.\n\n");
    screen += entry(mono, "     Disable to colorize the output.\n\n");
    screen += fillTemplate("\033[1m3. %s %s\n\n", {kName, help});
    screen += "   Display usage.\n\n";
    screen += entry(help, "     Display the usage.\n\n");
    screen += fillTemplate("\033[1m4. %s %s [%s]\n\n", {kName, version, mono});
    screen += "   Display version information.\n\n";
    screen += entry(version, "      Display version information.\n\n");
    screen += entry(mono, "     Disable to colorize the output.\n\n");
    return screen;
}

void showUsage() {
    writeAll(STDOUT_FILENO, usageScreen());
}

}  // namespace wc
