// Whole-file reading with the checks every configuration reader makes.
#pragma once

#include <string>

#include "common/error.hpp"

namespace wc {

// Reads a whole file. Fails with the system's error for a file that cannot be
// opened or read.
Result<std::string> readWholeFile(const std::string& path);

// N when the name is "/dev/fd/N" (a descriptor the process holds), else -1.
int descriptorPath(const std::string& path);

// Like readWholeFile, but first obtains the file status (following links) and
// refuses a directory with "<path> isn't a file". Devices and pipes pass.
// A name "/dev/fd/N" is read from descriptor N itself, from its start, so
// that an inherited descriptor stays readable after the process has switched
// to another user.
Result<std::string> readFileNotDir(const std::string& path);

}  // namespace wc
