// Loading the certificate, key and CA files that the configuration names
// into the records, so that the configuration needs no file afterwards.
#pragma once

#include <string>

#include "config/model.hpp"

namespace wc {

// For every tunnel in order: reads and checks its listen side's key pairs
// and CA files, and its connect side's when that side speaks TLS, asking on
// the terminal for the pass phrase of an encrypted key. Problems are
// reported as warnings; a tunnel with any problem then ends the process
// (status 2). `configPath` anchors relative file names.
void loadFiles(Config& cfg, const std::string& configPath);

// Resolves a file name as written in the configuration: white space trimmed,
// a relative name joined to the configuration path's directory.
std::string resolveName(const std::string& name, const std::string& configPath);

}  // namespace wc
