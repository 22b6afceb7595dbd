// The hand-over of the loaded configuration from the launcher to the daemon
// process. The configuration (with every key and pass phrase embedded) never
// touches the file system: it is written into an in-memory file whose
// descriptor the daemon process inherits and names as /dev/fd/N.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/model.hpp"

namespace wc {

// Descriptor number at which the daemon process finds the hand-over.
inline constexpr int kHandOverFd = 3;

// The configuration as the daemon process reads it back: the internal form,
// indented by one space per level. Its reader rejects "null" before a
// closing brace, so a record without a tunnel list gets an empty one.
std::string handOverText(const Config& cfg);

// An in-memory file holding `data`, mode 0600, sealed against further
// writes. Gives its descriptor (close-on-exec).
Result<int> sealedMemoryFile(std::string_view data);

// The hand-over: the same, left the launcher's own (the daemon process reads
// it through the descriptor it inherits, which needs no right to open it).
// Whether the system lets this process give a file to uid:gid is still
// asked, of an empty file, so that a start it would refuse ends here with
// the owner change's error, as it always has.
Result<int> CreateHandOver(std::string_view data, uid_t uid, gid_t gid);

// The daemon side's removal step: removes `name` only when it lies directly in
// the temporary directory ($TMPDIR, else /tmp) and its base name begins with
// "wirecloak-"; gives the removal's error, or none. Any other name is left
// alone. A hand-over descriptor named /dev/fd/N (N > 2) is closed.
Error DeleteTempFiles(const std::string& name);

// $TMPDIR when set and not empty, else "/tmp".
std::string tempDir();

}  // namespace wc
