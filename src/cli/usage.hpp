// The usage screen of --help. It is always coloured, whatever --mono says.
#pragma once

#include <string>

namespace wc {

// The whole usage screen, with the executable's directory (or the generic
// wording when it cannot be found) in both locations paragraphs.
std::string usageScreen();

// Writes usageScreen() to standard output.
void showUsage();

}  // namespace wc
