// Erasing secrets (keys, pass phrases, the texts that hold them) from memory
// before it is freed or reused.
#pragma once

#include <string>

namespace wc {

// Overwrites every byte of `secret` with zeros, in a way the compiler keeps.
void wipe(std::string& secret);

}  // namespace wc
