#include "cli/usage.hpp"

#include <unistd.h>

#include "common/output.hpp"
#include "common/program.hpp"
#include "console/format.hpp"

namespace wc {
namespace {

const std::string kName = "\033[0;34;1mwirecloak\033[0m";

std::string option(const char* name) {
    return std::string("\033[31m") + name + "\033[0m";
}

std::string locationsParagraph() {
    std::string text =
        "     Specify a configuration file. By default, it uses the following files in order:\n";
    if (Result<std::string> dir = ExecDir()) {
        // The directory is inserted literally: it is never read as a template.
        text += "      - \033[38;5;27m" + *dir +
                "/wirecloak.json\033[0m\n        (directory where the command is located)\n";
    } else {
        text +=
            "      - \033[38;5;27mwirecloak.json\033[0m in the directory where the command is "
            "located\n";
    }
    text += "      - \033[38;5;27m~/wirecloak.json\033[0m\n";
    text += "      - \033[38;5;27m/etc/wirecloak/config.json\033[0m\n\n";
    return text;
}

}  // namespace

std::string usageScreen() {
    const std::string config =
        option("--config") + "\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>";
    const std::string mono = option("--mono"), foreground = option("--foreground"),
                      showPid = option("--show-pid"), daemon = option("--daemon"),
                      showcfg = option("--showcfg"), passphrase = option("--passphrase"),
                      help = option("--help"), version = option("--version");
    const std::string locations = locationsParagraph();
    auto entry = [](const std::string& token, std::string_view description) {
        return "   " + token + "\n" + std::string(description);
    };

    std::string s = "\033[1mUsage:\033[0m\n\n";
    s += fillTemplate("\033[1m1. %s %s [%s] [%s] [%s] [%s]\n\n",
                      {kName, config, mono, foreground, showPid, daemon});
    s += "   Run as daemon service.\n\n";
    s += entry(config, locations);
    s += entry(foreground, "     Running in the foreground, don't create fork process.\n\n");
    s += entry(showPid, "     Display process ID.\n\n");
    s += entry(mono, "     Disable to colorize the output.\n\n");
    s += entry(daemon,
               "     Create fork process with configured user and group (internal used).\n\n");
    s += fillTemplate("\033[1m2. %s %s [%s] [%s] [%s]\n\n",
                      {kName, showcfg, config, passphrase, mono});
    s += "   Display current configuration.\n\n";
    s += entry(showcfg, "     Show current configuration.\n\n");
    s += entry(config, locations);
    s +=
        entry(passphrase, "     Whether to display pass phrase when displaying configuration.\n\n");
    s += entry(mono, "     Disable to colorize the output.\n\n");
    s += fillTemplate("\033[1m3. %s %s\n\n", {kName, help});
    s += "   Display usage.\n\n";
    s += entry(help, "     Display the usage.\n\n");
    s += fillTemplate("\033[1m4. %s %s [%s]\n\n", {kName, version, mono});
    s += "   Display version information.\n\n";
    s += entry(version, "      Display version information.\n\n");
    s += entry(mono, "     Disable to colorize the output.\n\n");
    return s;
}

void showUsage() {
    writeAll(STDOUT_FILENO, usageScreen());
}

}  // namespace wc
