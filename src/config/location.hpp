// Finding the configuration file and reading it into the records.
#pragma once

#include <string>

#include "common/error.hpp"
#include "config/model.hpp"

namespace wc {

inline constexpr const char* kDefaultFileName = "wirecloak.json";
inline constexpr const char* kSystemConfigPath = "/etc/wirecloak/config.json";

// Reads one configuration file (through the preprocessor) into `cfg`. The
// system's file-does-not-exist error comes back unchanged so that callers can
// recognise a missing file (isNotExist).
Error ReadConfigFile(Config& cfg, const std::string& path);

// The configuration that was read and the name it was read under: the
// --config value as given, or the default location where it was found.
struct LoadedConfig {
    Config config;
    std::string path;
};

// Reads the file that `configFile` (the --config value) names, or, when it is
// empty, the first of the default locations that exists; every failure ends
// the process through the reporter.
LoadedConfig readConfig(const std::string& configFile);

}  // namespace wc
