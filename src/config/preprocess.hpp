// The configuration preprocessor: turns a configuration file's text, which
// may hold comment lines ("#" or "//"), include lines ("%name") and continued
// lines (ending in " \"), into plain JSON text, and on the way checks the start
// of every kept line against the text built so far, so that the commonest
// faults of hand-written JSON are reported with a line number and file name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wc {

// Files may include each other this many levels deep at most.
inline constexpr int kMaxIncludeDepth = 64;

// The plain JSON text of a configuration text, with the kept lines joined
// without line feeds. `fileName` names the file in messages and anchors
// relative include names. Fails with the first joint-test error, the system's
// error for an included file that cannot be obtained or read (errno kept),
// "<name> isn't a file" for an included directory, "<name> includes itself"
// for an include cycle, or an error for nesting beyond kMaxIncludeDepth.
// The absolute name of every file included is added to `included`, if given.
Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName,
                                   std::vector<std::string>* included = nullptr);

// The joint test: none when `line` may follow `soFar`, otherwise the error
// naming line `lineNumber` of file `fileName`.
Error checkJsonError(std::string_view soFar, std::string_view line, const std::string& fileName,
                     int lineNumber);

}  // namespace wc
