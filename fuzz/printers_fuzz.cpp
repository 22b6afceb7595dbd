// Runs both JSON printers and the line breaker on arbitrary text. The first
// two bytes choose the width and the value column, so that small, zero,
// negative and huge widths and columns beyond the width are all reached; the
// rest is the text.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "display/printers.hpp"

namespace {

int pickWidth(uint8_t b) {
    switch (b % 8) {
        case 0:
            return 0;
        case 1:
            return -static_cast<int>(b);
        case 2:
            return INT_MAX;
        case 3:
            return 120;
        case 4:
            return 1 + (b >> 3) % 6;  // below the smallest sound width
        default:
            return b;
    }
}

// Columns stay within a few thousand so that the continuation indent, which
// is bounded by the column, keeps the output small.
int pickColumn(uint8_t b, int width) {
    switch (b % 4) {
        case 0:
            return INT_MIN;
        case 1:
            return width > 0 && width < 4096 ? width + b : b;  // beyond the width
        default:
            return b;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int width = pickWidth(data[0]);
    const int column = pickColumn(data[1], width);
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    wc::ColorJSON(text, "", width);
    wc::ColorJSON(text, "36", width);
    wc::PlainJSON(text, width);
    wc::decodeEscapeText(text);
    const std::string broken = wc::multiLines(text, column, width, "+");
    if (width <= 0 && broken != text) __builtin_trap();
    return 0;
}
