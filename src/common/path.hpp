// Lexical path operations: no file system access except absPath's getcwd.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wc {

// Shortest lexical equivalent: repeated slashes become one, "." elements go,
// ".." removes the element before it. The empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; joining only
// empty elements gives the empty text, an empty directory gives the bare name.
std::string joinPath(std::string_view dir, std::string_view name);

// Everything before the last "/", cleaned ("." when there is no slash).
std::string dirName(std::string_view path);

// Absolute form of `path` against the current working directory, cleaned.
Result<std::string> absPath(std::string_view path);

}  // namespace wc
