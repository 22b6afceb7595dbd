// Terminal listings of indented JSON (an empty line prefix, four spaces per
// level, one member or element per line, as the configuration display writes
// it). Both printers walk the text line by line with the same rules: string
// values get their "\u003c", "\u003e" and "\u0026" escapes undone, are wrapped
// at a width from the column where the value starts, and are broken at their
// escaped line ends. All four operations are pure; nothing is written.
#pragma once

#include <string>
#include <string_view>

namespace wc {

// The listing with every token coloured by 256-colour ANSI sequences. An empty
// key colour means "34". The listing ends with one extra empty line.
std::string ColorJSON(std::string_view text, std::string_view keyColour, int width);

// The same listing without colour: every input line followed by "\n", string
// values decoded, wrapped and broken as in ColorJSON.
std::string PlainJSON(std::string_view text, int width);

// Breaks a value that starts at `valueColumn` into output lines no longer
// than `width` - 1 bytes, each broken line ending in " ", `marker` and "\n";
// continuation lines are indented by min(valueColumn, width / 2) + 1 spaces.
// Real line ends in the text become escaped ones (backslash, n) followed by a
// line break. A width of 0 or below returns the text unchanged; degenerate
// widths and columns still cut at least one byte per line.
std::string multiLines(std::string_view text, int valueColumn, int width, std::string_view marker);

// Replaces "\u0026", "\u003c" and "\u003e" by "&", "<" and ">", left to right;
// every other escape stays as written.
std::string decodeEscapeText(std::string_view text);

}  // namespace wc
