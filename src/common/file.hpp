// Whole-file reading with the checks every configuration reader makes.
#pragma once

#include <string>

#include "common/error.hpp"

namespace wc {

// Reads a whole file. Fails with the system's error for a file that cannot be
// opened or read.
Result<std::string> readWholeFile(const std::string& path);

// Like readWholeFile, but first obtains the file status (following links) and
// refuses a directory with "<path> isn't a file". Devices and pipes pass.
Result<std::string> readFileNotDir(const std::string& path);

}  // namespace wc
