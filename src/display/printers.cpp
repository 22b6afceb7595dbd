#include "display/printers.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace wc {
namespace {

constexpr char kEsc = 27;

// Colour codes of the listing.
constexpr std::string_view kDefaultKeyColour = "34";
constexpr std::string_view kPunctuation = "31;1";  // ": " after a key, trailing commas
constexpr std::string_view kBracket = "35;1";
constexpr std::string_view kBoolean = "32";
constexpr std::string_view kNull = "38;5;209";
constexpr std::string_view kString = "38;5;33";
constexpr std::string_view kOther = "38;5;205";
constexpr std::string_view kComment = "37";

constexpr std::string_view kEscapedLineEnd = "\\n";

// Collects the listing. The line walker decides what each piece is; this
// decides how it looks, coloured or plain.
class Listing {
  public:
    Listing(bool colour, std::string_view keyColour) : colour_(colour), keyColour_(keyColour) {}

    // One piece of text in `code`, optionally ending its output line.
    void piece(std::string_view code, std::string_view text, bool lineEnd) {
        if (colour_) {
            open(code);
            out_.append(text);
            reset();
        } else {
            out_.append(text);
        }
        if (lineEnd) out_ += '\n';
    }

    // The key of a key line (indentation included) and the ": " after it.
    void key(std::string_view text) { pair(keyColour_, text, kPunctuation, ": ", false); }

    // A "}," or "]," line: the bracket part, then the comma in its own colour.
    // The plain listing keeps the line exactly as it stands.
    void closingWithComma(std::string_view line) {
        if (colour_) {
            pair(kBracket, line.substr(0, line.size() - 1), kPunctuation, ",", true);
        } else {
            piece({}, line, true);
        }
    }

    std::string finish() && {
        if (colour_) out_ += '\n';
        return std::move(out_);
    }

  private:
    // Two pieces with no reset between them: the second code follows the
    // first text directly.
    void pair(std::string_view code1, std::string_view text1, std::string_view code2,
              std::string_view text2, bool lineEnd) {
        if (colour_) {
            open(code1);
            out_.append(text1);
            open(code2);
            out_.append(text2);
            reset();
        } else {
            out_.append(text1).append(text2);
        }
        if (lineEnd) out_ += '\n';
    }

    void open(std::string_view code) {
        out_ += kEsc;
        out_ += '[';
        out_.append(code);
        out_ += 'm';
    }

    void reset() {
        out_ += kEsc;
        out_.append("[0m");
    }

    bool colour_;
    std::string_view keyColour_;
    std::string out_;
};

// A value with its trailing comma split off ("," or empty).
struct ValueAndComma {
    std::string_view value;
    std::string_view comma;
};

ValueAndComma cutComma(std::string_view text) {
    if (text.ends_with(',')) return {text.substr(0, text.size() - 1), text.substr(text.size() - 1)};
    return {text, {}};
}

bool isLoneBracket(std::string_view text) {
    return text == "{" || text == "[" || text == "}" || text == "]";
}

// A string value that holds escaped line ends: one output line per part, the
// later parts aligned one column right of where the value starts in `line`.
// These lines are never wrapped.
void appendBrokenString(Listing& out, std::string_view line, std::string_view value) {
    const size_t start = line.find(trimSpace(value));
    const std::string indent(start + 1, ' ');
    const std::vector<std::string> parts = split(value, kEscapedLineEnd);
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string decoded = decodeEscapeText(parts[i]);
        const bool last = i + 1 == parts.size();
        out.piece(kString, i == 0 ? decoded : indent + decoded, !last);
    }
}

void appendValue(Listing& out, std::string_view line, std::string_view value, int valueColumn,
                 int width) {
    if (value == "true" || value == "false") {
        out.piece(kBoolean, value, false);
    } else if (value == "null") {
        out.piece(kNull, value, false);
    } else if (trimBytes(value, " ").starts_with('"')) {
        if (value.find(kEscapedLineEnd) == std::string_view::npos) {
            out.piece(kString, multiLines(decodeEscapeText(value), valueColumn, width, ""), false);
        } else {
            appendBrokenString(out, line, value);
        }
    } else if (value == "[]" || value == "{}" || trimSpace(value) == "{") {
        out.piece(kBracket, value, false);
    } else {
        out.piece(kOther, value, false);
    }
}

// The walk shared by both printers. State kept from line to line: whether the
// lines are elements of an array opened by a key line, and the column where
// the values of the last key line begin (the wrap column for string values).
std::string printJSON(std::string_view text, int width, Listing out) {
    bool inArray = false;
    int valueColumn = 0;
    size_t lineStart = 0;
    for (bool more = true; more;) {
        const size_t lineEnd = text.find('\n', lineStart);
        more = lineEnd != std::string_view::npos;
        const std::string_view line =
            text.substr(lineStart, more ? lineEnd - lineStart : std::string_view::npos);
        lineStart = lineEnd + 1;

        const std::string_view trimmed = trimBytes(line, " ");
        if (!inArray) {
            if (trimmed.starts_with("//") || trimmed.starts_with('#')) {
                out.piece(kComment, line, true);
                continue;
            }
            if (isLoneBracket(trimmed)) {
                out.piece(kBracket, line, true);
                continue;
            }
            if (trimmed == "]," || trimmed == "},") {
                out.closingWithComma(line);
                continue;
            }
        }

        ValueAndComma value;
        if (inArray) {
            // Elements are never split into key and value; the one without a
            // comma is the array's last.
            value = cutComma(line);
            inArray = !value.comma.empty();
        } else if (const size_t sep = line.find(": "); sep != std::string_view::npos) {
            const std::string_view key = line.substr(0, sep);
            const std::string_view rest = line.substr(sep + 2);
            out.key(key);
            valueColumn = static_cast<int>(std::min<size_t>(key.size() + 2, INT_MAX));
            if (rest == "{" || rest == "[") {
                out.piece(kBracket, rest, true);
                inArray = rest == "[";
                continue;
            }
            value = cutComma(rest);
        } else {
            value = cutComma(line);
        }
        appendValue(out, line, value.value, valueColumn, width);
        out.piece(kPunctuation, value.comma, true);
    }
    return std::move(out).finish();
}

// Bytes per chunk; at least one so that every line makes progress.
size_t chunkWidth(int64_t width) {
    return static_cast<size_t>(std::max<int64_t>(width, 1));
}

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view keyColour, int width) {
    return printJSON(text, width, Listing(true, keyColour.empty() ? kDefaultKeyColour : keyColour));
}

std::string PlainJSON(std::string_view text, int width) {
    return printJSON(text, width, Listing(false, {}));
}

std::string multiLines(std::string_view text, int valueColumn, int width, std::string_view marker) {
    if (width <= 0) return std::string(text);
    // In 64 bits, so that no difference below can overflow.
    const int64_t column = valueColumn;
    const int64_t lineWidth = width;
    const int64_t nextColumn = std::min(column, lineWidth / 2);
    const size_t firstWidth = chunkWidth(lineWidth - column - 2);
    const size_t nextWidth = chunkWidth(lineWidth - nextColumn - 3);
    const size_t indent = static_cast<size_t>(std::max<int64_t>(nextColumn + 1, 0));

    std::string out;
    bool firstChunk = true;
    size_t pieceStart = 0;
    for (bool more = true; more;) {
        const size_t pieceEnd = text.find('\n', pieceStart);
        more = pieceEnd != std::string_view::npos;
        std::string piece(
            text.substr(pieceStart, more ? pieceEnd - pieceStart : std::string_view::npos));
        if (more) piece.append(kEscapedLineEnd);
        pieceStart = pieceEnd + 1;

        std::string_view rest = piece;
        do {
            if (!firstChunk) out.append(indent, ' ');
            const size_t take = std::min(firstChunk ? firstWidth : nextWidth, rest.size());
            firstChunk = false;
            out.append(rest.substr(0, take));
            rest.remove_prefix(take);
            if (!rest.empty() || more) out.append(" ").append(marker).append("\n");
        } while (!rest.empty());
    }
    return out;
}

std::string decodeEscapeText(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, char>, 3> kEscapes{{
        {"\\u0026", '&'},
        {"\\u003c", '<'},
        {"\\u003e", '>'},
    }};
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        const auto hit = std::find_if(kEscapes.begin(), kEscapes.end(),
                                      [&](const auto& e) { return rest.starts_with(e.first); });
        if (hit != kEscapes.end()) {
            out += hit->second;
            i += hit->first.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace wc
