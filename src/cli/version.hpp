// The version text, the build number folded from the revision keywords of
// the program's source units, and the version line.
#pragma once

#include <string>
#include <string_view>

namespace wc {

inline constexpr std::string_view kVersion = "1.1";

// Revision keywords ("$Rev: N $") of the units, in the order they are folded.
inline constexpr std::string_view kMainRevision = "$Rev: 6137 $";
inline constexpr std::string_view kUnitRevisions[] = {
    "$Rev: 5502 $",  // config
    "$Rev: 5502 $",  // common
    "$Rev: 5389 $",  // usage
    "$Rev: 5347 $",  // procattr
    "$Rev: 5546 $",  // password
};

// Folds one keyword into the build number: it only ever grows, and a keyword
// that cannot be read changes nothing.
void GetBuild(std::string_view keyword);
int buildNumber();

// Decimal reading of an optionally signed 32-bit integer; `fallback` when the
// text is not exactly such a number.
int AtoiDef(std::string_view text, int fallback);

// The version line, plain or coloured.
std::string versionLine(bool mono);
void showVersion();

}  // namespace wc
