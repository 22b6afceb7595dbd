#include "config/location.hpp"

#include <unistd.h>

#include <cstdlib>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "config/preprocess.hpp"
#include "console/reporter.hpp"

namespace wc {
namespace {

std::optional<std::string> gProgramName;

constexpr std::string_view kOutputTrim = "\n\r\t ";

}  // namespace

void setProgramName(std::optional<std::string> argv0) {
    gProgramName = std::move(argv0);
}

Result<std::string> HomeDir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);

    Result<std::string> entry = runCapture("getent", {"passwd", std::to_string(::getuid())});
    if (entry) {
        std::string_view text = trimBytes(*entry, kOutputTrim);
        if (!text.empty()) {
            std::vector<std::string> fields = split(text, ":", 7);
            if (fields.size() > 5) return fields[5];
        }
    } else if (!isNotExist(entry.error())) {
        return entry;
    }

    Result<std::string> shell = runCapture("sh", {"-c", "cd && pwd"});
    if (!shell) return shell;
    std::string_view text = trimBytes(*shell, kOutputTrim);
    if (text.empty()) return ErrorInfo{"Blank output when reading home directory."};
    return std::string(text);
}

Result<std::string> ExecPath() {
    if (!gProgramName) return ErrorInfo{"the program was started without a name"};
    Result<std::string> exe = lookPath(*gProgramName);
    if (!exe) return exe;
    return absPath(*exe);
}

Result<std::string> ExecDir() {
    Result<std::string> exe = ExecPath();
    if (!exe) return exe;
    return dirName(*exe);
}

Error ReadConfigFile(Config& cfg, const std::string& path) {
    Result<std::string> text = readFileNotDir(path);
    if (!text) return text.error();
    // Both texts may hold keys and pass phrases (a hand-over always does),
    // and the daemon process lives long after they are freed.
    Result<std::string> json = PreprocessJson(*text, path);
    wipe(*text);
    if (!json) return json.error();
    Error err = decodeConfig(*json, cfg, Form::Internal);
    wipe(*json);
    return err;
}

LoadedConfig readConfig(const Options& opts) {
    LoadedConfig loaded;
    if (!opts.config.empty()) {
        loaded.path = opts.config;
        Result<std::string> abs = absPath(opts.config);
        fatalIf(abs.error(), ExitStatus::BadCommandLine,
                "Cannot get the absolute path to configuration file: %s.", {opts.config});
        fatalIf(ReadConfigFile(loaded.config, *abs), ExitStatus::ConfigUnreadable,
                "Failed to read configuration file: %s.", {*abs});
        return loaded;
    }

    std::vector<std::string> candidates;
    Result<std::string> home = HomeDir();
    if (!warnIf(home.error(), "Failed to fetch home path.")) {
        candidates.push_back(joinPath(*home, kDefaultFileName));
    }
    Result<std::string> exec = ExecDir();
    if (!warnIf(exec.error(), "Failed to fetch executable path.")) {
        candidates.push_back(joinPath(*exec, kDefaultFileName));
    }
    candidates.push_back(kSystemConfigPath);

    for (const std::string& candidate : candidates) {
        Error err = ReadConfigFile(loaded.config, candidate);
        if (isNotExist(err)) continue;
        fatalIf(err, ExitStatus::ConfigUnreadable, "Failed to read configuration file: %s.",
                {candidate});
        loaded.path = candidate;
        return loaded;
    }
    fatal(ExitStatus::ConfigUnusable, "Cannot find configuration file.");
    return loaded;  // not reached: the report above ends the process
}

}  // namespace wc
