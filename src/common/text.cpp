#include "common/text.hpp"

#include <cstdint>

namespace wc {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool isWhiteSpace(uint32_t cp) {
    switch (cp) {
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
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Length of the white-space sequence that ends at s[end-1], or 0.
size_t trailingSpaceLen(std::string_view s, size_t end) {
    for (size_t n = 1; n <= 4 && n <= end; ++n) {
        uint32_t cp;
        if (decodeRune(s, end - n, cp) == n) return isWhiteSpace(cp) ? n : 0;
    }
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        uint32_t cp;
        size_t n = decodeRune(s, begin, cp);
        if (n == 0 || !isWhiteSpace(cp)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t n = trailingSpaceLen(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

std::string_view trimLeftBytes(std::string_view s, std::string_view set) {
    size_t p = s.find_first_not_of(set);
    return p == std::string_view::npos ? std::string_view{} : s.substr(p);
}

std::string_view trimRightBytes(std::string_view s, std::string_view set) {
    size_t p = s.find_last_not_of(set);
    return p == std::string_view::npos ? std::string_view{} : s.substr(0, p + 1);
}

std::string_view trimBytes(std::string_view s, std::string_view set) {
    return trimRightBytes(trimLeftBytes(s, set), set);
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int limit) {
    std::vector<std::string> out;
    size_t start = 0;
    while (limit < 0 || static_cast<int>(out.size()) < limit - 1) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) break;
        out.emplace_back(s.substr(start, p - start));
        start = p + sep.size();
    }
    out.emplace_back(s.substr(start));
    return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t start = 0;
    for (size_t p; (p = s.find(from, start)) != std::string_view::npos; start = p + from.size()) {
        out.append(s.substr(start, p - start)).append(to);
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
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

}  // namespace wc
