// The --showcfg listing: the configuration file as the program understands
// it, read again in the external form, with pass phrases masked.
#pragma once

#include <string>

#include "config/model.hpp"

namespace wc {

// Prints the header line and the listing of the file at `path` on standard
// output, pass phrases shown as they stand only when `showPassphrases` asks
// for them (and the process runs as root); every failure ends the process
// through the reporter (status 3).
void showConfig(const std::string& path, bool showPassphrases);

// The four lists that the listing always shows as lists, never as null, are
// made present; then pass phrases are masked ("*" per byte) unless blank.
void normaliseForDisplay(Config& cfg);
void maskPassphrases(Config& cfg);

// True when any certs entry on either side of any tunnel has a non-blank
// pass phrase.
bool hasPassphrase(const Config& cfg);

}  // namespace wc
