/*
 * Trims, splits, replaces and lower-cases text passed as string views, keeping no state between
 * calls. Unicode trimming decodes UTF-8 sequences one by one from the front, and at the back tries
 * growing lengths until a sequence ends exactly at the cut. The trim functions return views into
 * the caller's bytes, which must outlive the result; splitting, replacing and lower-casing build
 * new strings.
 */
#include "common/text.hpp"

#include <cstdint>

namespace wc {
namespace {

// Decodes one UTF-8 sequence at text[at]; returns its length, or 0 when
// invalid.
size_t decodeRune(std::string_view text, size_t at, uint32_t& codePoint) {
    auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(at);
    size_t length;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byteAt(at + i) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byteAt(at + i) & 0x3F);
    }
    // Smallest code point allowed for each length, which refuses overlong forms: C0 A0 decodes to
    // 0x20, below the 0x80 that two bytes need, so it does not pass for a space.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kMin[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

bool isWhiteSpace(uint32_t codePoint) {
    switch (codePoint) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return codePoint >= 0x2000 && codePoint <= 0x200A;
    }
}

// Length of the white-space sequence that ends at text[end-1], or 0.
size_t trailingSpaceLen(std::string_view text, size_t end) {
    // A continuation byte never starts a sequence, so the search steps back past it: for a text
    // ending in E3 80 80 (U+3000), lengths 1 and 2 give 0 and length 3 matches.
    for (size_t length = 1; length <= 4 && length <= end; ++length) {
        uint32_t codePoint;
        if (decodeRune(text, end - length, codePoint) == length)
            return isWhiteSpace(codePoint) ? length : 0;
    }
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        uint32_t codePoint;
        size_t length = decodeRune(s, begin, codePoint);
        // The length is tested first because codePoint may be unset when decoding fails.
        if (length == 0 || !isWhiteSpace(codePoint)) break;
        begin += length;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t length = trailingSpaceLen(s, end);
        if (length == 0) break;
        end -= length;
    }
    return s.substr(begin, end - begin);
}

std::string_view trimLeftBytes(std::string_view s, std::string_view set) {
    size_t first = s.find_first_not_of(set);
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

std::string_view trimRightBytes(std::string_view s, std::string_view set) {
    size_t last = s.find_last_not_of(set);
    return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

std::string_view trimBytes(std::string_view s, std::string_view set) {
    return trimRightBytes(trimLeftBytes(s, set), set);
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int limit) {
    std::vector<std::string> out;
    size_t start = 0;
    // One piece is kept back for the rest: "a,b,c" with limit 2 leaves the loop after "a" and
    // gives "a" and "b,c". A limit of 0 or 1 gives the whole text as one piece.
    while (limit < 0 || static_cast<int>(out.size()) < limit - 1) {
        size_t found = s.find(sep, start);
        if (found == std::string_view::npos) break;
        out.emplace_back(s.substr(start, found - start));
        start = found + sep.size();
    }
    out.emplace_back(s.substr(start));
    return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    // An empty `from` would match at start without moving it on, and the loop would not end.
    if (from.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t start = 0;
    for (size_t found; (found = s.find(from, start)) != std::string_view::npos;
         start = found + from.size()) {
        out.append(s.substr(start, found - start)).append(to);
    }
    out.append(s.substr(start));
    return out;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    // Different sizes settle the result before any lower-case copy is made.
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

}  // namespace wc
