// Finding the configuration file and reading it into the records.
#pragma once

#include <optional>
#include <string>

#include "cli/options.hpp"
#include "common/error.hpp"
#include "config/model.hpp"

namespace wc {

inline constexpr const char* kDefaultFileName = "wirecloak.json";
inline constexpr const char* kSystemConfigPath = "/etc/wirecloak/config.json";

// The program's own name as it was started (the first word of its argument
// vector); unset when the vector was empty. Set once at start-up.
void setProgramName(std::optional<std::string> argv0);

// The home directory of the user running the program: $HOME, else the
// account database through "getent passwd UID", else "sh -c 'cd && pwd'".
Result<std::string> HomeDir();

// The absolute path of the program's own executable, found from the name it
// was started by as the shell finds a command.
Result<std::string> ExecPath();

// The directory that holds the program's own executable.
Result<std::string> ExecDir();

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

// Finds and reads the configuration; every failure ends the process through
// the reporter.
LoadedConfig readConfig(const Options& opts);

}  // namespace wc
