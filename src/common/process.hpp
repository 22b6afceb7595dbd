// Finding and running external programs.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace wc {

// Resolves a command name as the shell does: a name holding "/" must be an
// executable file; otherwise the directories of PATH are searched. When the
// name is not found, the error's code is ENOENT.
Result<std::string> lookPath(const std::string& name);

// Runs a command found by lookPath with the given arguments, no input and its
// error output dropped, and returns what it wrote on standard output. A
// non-zero exit status is an error.
Result<std::string> runCapture(const std::string& name, const std::vector<std::string>& args);

}  // namespace wc
