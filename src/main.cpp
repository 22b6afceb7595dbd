// wirecloak's entry: start-up, option values and the choice of run mode.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/usage.hpp"
#include "cli/version.hpp"
#include "common/output.hpp"
#include "common/program.hpp"
#include "config/load.hpp"
#include "config/location.hpp"
#include "console/reporter.hpp"
#include "daemon/daemon.hpp"
#include "display/show_config.hpp"
#include "launch/handover.hpp"
#include "launch/launcher.hpp"
#include "launch/procattr.hpp"
#include "launch/reader.hpp"
#include "platform/system.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WIRECLOAK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Clang answers __has_feature and GCC defines this macro; were both to apply, the second
// definition is identical and so allowed.
#define WIRECLOAK_ASAN 1
#endif
#ifdef WIRECLOAK_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace wc;

// The end of a mode that ran to completion. The process ends with _exit,
// which skips the leak check that AddressSanitizer makes at exit, so it is
// made here; the modes that run the tunnels never come here, their worker
// threads still running.
[[noreturn]] void finish() {
#ifdef WIRECLOAK_ASAN
    // When it finds leaks, the check by default ends the process itself with a failure status, so
    // the success exit below is not reached.
    __lsan_do_leak_check();
#endif
    exitProcess(ExitStatus::Success);
}

// Returns only with options that main can act on: a parse outcome marked as an exit, or two modes
// at once, ends the process here.
Options startUp(int argc, char** argv) {
    GetBuild(kMainRevision);
    const std::string program = argc > 0 ? argv[0] : "";
    setProgramName(argc > 0 ? std::optional<std::string>(argv[0]) : std::nullopt);

    // With argc 0 both iterators are argv, giving an empty list; a fixed offset of 1 would start
    // the range past its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParseOutcome parsed = parseOptions(program, args);
    if (parsed.exit) {
        writeAll(STDERR_FILENO, parsed.diagnostics);
        ::_exit(parsed.status);
    }
    const Options& options = parsed.options;
    setMonochrome(options.mono);
    // Each mode given counts one: --daemon with --help makes 2 and is refused, while 0 is valid
    // and leads main to the launcher branch.
    const int modes =
        options.foreground + options.daemon + options.showcfg + options.help + options.version;
    if (modes > 1) {
        fatal(ExitStatus::BadCommandLine,
              "Option --foreground, --daemon, --showcfg, --help, and --version are mutually "
              "exclusive.");
    }
    for (std::string_view keyword : kUnitRevisions)
        GetBuild(keyword);
    return parsed.options;
}

}  // namespace

int main(int argc, char** argv) {
    // A daemon process started by the launcher becomes the run-as account
    // before it reads a byte.
    becomeRunAsAccount();
    platform::rememberCommandLine(argc, argv);
    const Options opts = startUp(argc, argv);
    if (!opts.daemon) showVersion();
    // In daemon mode this line end stands alone, without the version text. For --version the
    // output is now complete, so both branches below are skipped.
    writeAll(STDOUT_FILENO, "\n");

    if (opts.help) {
        showUsage();
    } else if (!opts.version) {
        LoadedConfig loaded = readConfig(opts.config);
        if (opts.showcfg) {
            showConfig(loaded.path, opts.passphrase);
        } else if (opts.daemon) {
            if (opts.config.empty()) {
                fatal(ExitStatus::BadCommandLine, "The %s option is required.", {"--config"});
            }
            // This must follow readConfig, which needs the file in place; a failed deletion only
            // warns, as the configuration is already in memory.
            warnIf(DeleteTempFiles(opts.config),
                   "Failed to delete temporary configuration file %s.", {opts.config});
            // Shared by the reloader and runDaemon, so files set by a later reload reach both.
            // With an inherited reader, daemonReloader leaves it unused, as the reader watches
            // instead.
            auto watch = std::make_shared<platform::FileWatch>();
            runDaemon(loaded.config,
                      DaemonSettings{opts.showPid, daemonReloader(loaded, watch), watch,
                                     ProgramBuild{std::string(kVersion), buildNumber()}});
        } else {
            ReloadRecipe recipe{opts.config, true, {}, watchedFiles(loaded)};
            // Fills the recipe's typed pass phrases, so it has to run before the recipe goes to
            // either reloader road.
            loadFiles(loaded.config, loaded.path, recipe.typed);
            const UserIds runAs = prepareLaunch(loaded.config);
            if (opts.foreground) {
                auto watch = std::make_shared<platform::FileWatch>();
                // Does not return; otherwise control would go on to startDaemon with a recipe
                // already moved from.
                runDaemon(
                    loaded.config,
                    DaemonSettings{opts.showPid, foregroundReloader(std::move(recipe), watch),
                                   watch, ProgramBuild{std::string(kVersion), buildNumber()}});
            }
            startDaemon(loaded.config, runAs, DaemonArguments{opts.mono, opts.showPid}, recipe);
        }
    }
    finish();
}
