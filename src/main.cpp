// wirecloak's entry: start-up, option values and the choice of run mode.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/usage.hpp"
#include "cli/version.hpp"
#include "config/load.hpp"
#include "config/location.hpp"
#include "console/reporter.hpp"
#include "display/show_config.hpp"
#include "launch/handover.hpp"
#include "launch/launcher.hpp"
#include "tunnel/service.hpp"

namespace {

using namespace wc;

Options startUp(int argc, char** argv) {
    GetBuild(kMainRevision);
    const std::string program = argc > 0 ? argv[0] : "";
    setProgramName(argc > 0 ? std::optional<std::string>(argv[0]) : std::nullopt);

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParseOutcome parsed = parseOptions(program, args);
    if (parsed.exit) {
        writeAll(STDERR_FILENO, parsed.diagnostics);
        ::_exit(parsed.status);
    }
    const Options& o = parsed.options;
    if (o.foreground + o.daemon + o.showcfg + o.help + o.version > 1) {
        OutputError(true, 1, o.mono,
                    "Option --foreground, --daemon, --showcfg, --help, and --version are mutually "
                    "exclusive.");
    }
    for (std::string_view keyword : kUnitRevisions)
        GetBuild(keyword);
    return parsed.options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opts = startUp(argc, argv);
    if (!opts.daemon) showVersion(opts.mono);
    writeAll(STDOUT_FILENO, "\n");

    if (opts.help) {
        showUsage();
    } else if (!opts.version) {
        LoadedConfig loaded = readConfig(opts);
        if (opts.showcfg) {
            showConfig(loaded.path, opts);
        } else if (opts.daemon) {
            if (opts.config.empty()) {
                OutputError(true, 1, opts.mono, "The %s option is required.", {"--config"});
            }
            CheckError(DeleteTempFiles(opts.config), false, -1, opts.mono,
                       "Failed to delete temporary configuration file %s.", {opts.config});
            runDaemon(loaded.config, opts);
        } else {
            loadFiles(loaded.config, loaded.path, opts.mono);
            LaunchPlan plan = prepareLaunch(loaded.config, opts.mono);
            if (opts.foreground) runDaemon(loaded.config, opts);
            startDaemon(plan, loaded.config, opts);
        }
    }
    exitProcess(0);
}
