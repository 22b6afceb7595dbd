// Finding the configuration file and reading it into the records.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/model.hpp"

namespace wc {

inline constexpr const char* kDefaultFileName = "wirecloak.json";
inline constexpr const char* kSystemConfigPath = "/etc/wirecloak/config.json";

// Reads one configuration file (through the preprocessor) into `cfg`. The
// system's file-does-not-exist error comes back unchanged so that callers can
// recognise a missing file (isNotExist). The absolute names of the files it
// includes are added to `included`, if given.
Error ReadConfigFile(Config& cfg, const std::string& path,
                     std::vector<std::string>* included = nullptr);

// The configuration that was read and the name it was read under: the
// --config value as given, or the default location where it was found.
struct LoadedConfig {
    Config config;
    std::string path;
    std::vector<std::string> included;  // the files its include lines named
};

// Reads the file that `configFile` (the --config value) names, or, when it is
// empty, the first of the default locations that exists; every failure ends
// the process through the reporter.
LoadedConfig readConfig(const std::string& configFile);

// What a reload on change watches (`reload-on-change`): every file that
// reading and loading `loaded` again reads (the file, its includes, the
// certificate, key, CA and CRL files of each side that loads them, and the
// listen side's ticket-key file), by absolute name; none when the
// configuration does not ask for it.
std::vector<std::string> watchedFiles(const LoadedConfig& loaded);

}  // namespace wc
