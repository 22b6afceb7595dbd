// The program's own identity: the name it was started by, its executable,
// and the home directory of the user running it.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"

namespace wc {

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

}  // namespace wc
