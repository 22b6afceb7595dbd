#include "config/location.hpp"

#include <algorithm>
#include <vector>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/program.hpp"
#include "common/secret.hpp"
#include "config/load.hpp"
#include "config/preprocess.hpp"
#include "console/reporter.hpp"

namespace wc {

Error ReadConfigFile(Config& cfg, const std::string& path, std::vector<std::string>* included) {
    Result<std::string> text = readFileNotDir(path);
    if (!text) return text.error();
    // Both texts may hold keys and pass phrases (a hand-over always does),
    // and the daemon process lives long after they are freed.
    Result<std::string> json = PreprocessJson(*text, path, included);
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
        fatalIf(ReadConfigFile(loaded.config, *abs, &loaded.included), ExitStatus::ConfigUnreadable,
                "Failed to read configuration file: %s.", {*abs});
        return loaded;
    }

    std::vector<std::string> candidates;
    Result<std::string> home = HomeDir();
    if (!warnIf(home.error(), "Failed to fetch home path.")) {
        candidates.push_back(joinPath(*home, kDefaultFileName));
    }
    Result<std::string> execDir = ExecDir();
    if (!warnIf(execDir.error(), "Failed to fetch executable path.")) {
        candidates.push_back(joinPath(*execDir, kDefaultFileName));
    }
    candidates.push_back(kSystemConfigPath);

    for (const std::string& candidate : candidates) {
        Error err = ReadConfigFile(loaded.config, candidate, &loaded.included);
        if (isNotExist(err)) continue;
        fatalIf(err, ExitStatus::ConfigUnreadable, "Failed to read configuration file: %s.",
                {candidate});
        loaded.path = candidate;
        return loaded;
    }
    fatal(ExitStatus::ConfigUnusable, "Cannot find configuration file.");
}

namespace {

// The files one side of a tunnel names; a new kind of file joins here.
template <class Side>
void addSideFiles(const Side& side, std::vector<std::string>& names) {
    if (side.Certs) {
        for (const CertKeyPair& pair : *side.Certs) {
            names.push_back(pair.CertFile);
            names.push_back(pair.KeyFile);
        }
    }
    if (side.CACerts) names.insert(names.end(), side.CACerts->begin(), side.CACerts->end());
    if (side.CRLFiles) names.insert(names.end(), side.CRLFiles->begin(), side.CRLFiles->end());
}

}  // namespace

std::vector<std::string> watchedFiles(const LoadedConfig& loaded) {
    if (!loaded.config.reloadOnChange()) return {};
    std::vector<std::string> named;
    if (loaded.config.Tunnels) {
        for (const Tunnel& tunnel : *loaded.config.Tunnels) {
            addSideFiles(tunnel.Listen, named);
            if (tunnel.Listen.TicketKeyFile) named.push_back(*tunnel.Listen.TicketKeyFile);
            if (tunnel.Connect.ConnectTLS) addSideFiles(tunnel.Connect, named);
        }
    }
    const Result<std::string> config = absPath(loaded.path);
    std::vector<std::string> files{config ? *config : loaded.path};
    files.insert(files.end(), loaded.included.begin(), loaded.included.end());
    for (const std::string& name : named) {
        const std::string resolved = resolveName(name, files.front());
        if (!resolved.empty()) files.push_back(resolved);
    }
    std::sort(files.begin() + 1, files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

}  // namespace wc
