// Small byte-string helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wc {

// Removes Unicode white space (the White_Space property) from both ends of a
// UTF-8 text. Invalid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

// Removes every byte found in `set` from both ends / the end / the front.
std::string_view trimBytes(std::string_view s, std::string_view set);
std::string_view trimRightBytes(std::string_view s, std::string_view set);
std::string_view trimLeftBytes(std::string_view s, std::string_view set);

// Splits at every occurrence of `sep` into at most `limit` pieces (the last
// holds the rest); limit < 0 means no limit. An empty text gives one piece.
std::vector<std::string> split(std::string_view s, std::string_view sep, int limit = -1);

// Replaces every occurrence, left to right, without rescanning replaced text.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

inline bool startsWith(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}
inline bool endsWith(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

}  // namespace wc
