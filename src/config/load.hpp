// Loading the certificate, key and CA files that the configuration names
// into the records, so that the configuration needs no file afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/secret.hpp"
#include "config/model.hpp"

namespace wc {

// The pass phrases typed at the prompt that opened keys, by the resolved
// name of the key file: a reload, where no one is there to type, opens
// those keys with them again. Wiped when they go.
class TypedPassphrases {
  public:
    void remember(const std::string& keyFile, std::string_view passphrase);
    // The pass phrase typed for `keyFile`, or null.
    const SecretText* find(const std::string& keyFile) const;

  private:
    std::map<std::string, SecretText> byKeyFile_;
};

// For every tunnel in order: reads and checks its listen side's key pairs
// and CA files, and its connect side's when that side speaks TLS, asking on
// the terminal for the pass phrase of an encrypted key; every typed pass
// phrase that opened a key is added to `typed`. Problems are reported as
// warnings; a tunnel with any problem then ends the process (status 2).
// `configPath` anchors relative file names.
void loadFiles(Config& cfg, const std::string& configPath, TypedPassphrases& typed);

// The same loading for a reload, which never asks: a key that the pass
// phrase of the configuration does not open is tried once more with the one
// typed for that file at start, if any, and otherwise fails as a wrong pass
// phrase fails at start.
void reloadFiles(Config& cfg, const std::string& configPath, const TypedPassphrases& typed);

// Reads and loads the configuration again as the start did, for a reload of
// the process that runs the tunnels: the new configuration, or the failure,
// whose messages the loading has printed on the way (an error with a text
// adds one to be shown).
using Reloader = std::function<Result<Config>()>;

// Resolves a file name as written in the configuration: white space trimmed,
// a relative name joined to the configuration path's directory.
std::string resolveName(const std::string& name, const std::string& configPath);

}  // namespace wc
