// A file that lives only in memory: no name in any file system, gone when
// its last descriptor closes.
#pragma once

#include "common/error.hpp"

namespace wc::platform {

// A new, empty in-memory file opened for reading and writing, close-on-exec:
// memfd_create(2) where the system has it, else an immediately unlinked POSIX
// shared-memory object.
Result<int> createMemoryFile();

// Forbids every later change of the file's contents where the system can
// (memfd seals); elsewhere it does nothing.
Error sealMemoryFile(int fd);

}  // namespace wc::platform
