/*
 * Turns a configuration file into records: ReadConfigFile reads, preprocesses and decodes one
 * file, and readConfig picks which file that is. A name given explicitly is the sole choice, while
 * the default places are tried in order until one is found. ReadConfigFile hands errors back as
 * values, and readConfig decides whether they end the process or move the search on.
 */
#include "config/location.hpp"

#include <vector>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/program.hpp"
#include "common/secret.hpp"
#include "config/preprocess.hpp"
#include "console/reporter.hpp"

namespace wc {

Error ReadConfigFile(Config& cfg, const std::string& path) {
    Result<std::string> text = readFileNotDir(path);
    if (!text) return text.error();
    // Both texts may hold keys and pass phrases (a hand-over always does),
    // and the daemon process lives long after they are freed.
    Result<std::string> json = PreprocessJson(*text, path);
    // Wiped before the result is checked, so that the early return below is covered too.
    wipe(*text);
    if (!json) return json.error();
    Error err = decodeConfig(*json, cfg, Form::Internal);
    wipe(*json);
    return err;
}

LoadedConfig readConfig(const std::string& configFile) {
    LoadedConfig loaded;
    if (!configFile.empty()) {
        loaded.path = configFile;
        Result<std::string> abs = absPath(configFile);
        fatalIf(abs.error(), ExitStatus::BadCommandLine,
                "Cannot get the absolute path to configuration file: %s.", {configFile});
        fatalIf(ReadConfigFile(loaded.config, *abs), ExitStatus::ConfigUnreadable,
                "Failed to read configuration file: %s.", {*abs});
        return loaded;
    }

    std::vector<std::string> candidates;
    Result<std::string> home = HomeDir();
    // A failed lookup costs only this candidate; the search goes on with the others.
    if (!warnIf(home.error(), "Failed to fetch home path.")) {
        candidates.push_back(joinPath(*home, kDefaultFileName));
    }
    Result<std::string> execDir = ExecDir();
    if (!warnIf(execDir.error(), "Failed to fetch executable path.")) {
        candidates.push_back(joinPath(*execDir, kDefaultFileName));
    }
    candidates.push_back(kSystemConfigPath);

    for (const std::string& candidate : candidates) {
        Error err = ReadConfigFile(loaded.config, candidate);
        // A missing file fails before anything is decoded, so loaded.config is still untouched for
        // the next candidate.
        if (isNotExist(err)) continue;
        fatalIf(err, ExitStatus::ConfigUnreadable, "Failed to read configuration file: %s.",
                {candidate});
        loaded.path = candidate;
        return loaded;
    }
    fatal(ExitStatus::ConfigUnusable, "Cannot find configuration file.");
}

}  // namespace wc
