/*
 * Checks byte for byte how JSON text is listed for a terminal, once plain and once with ANSI
 * colours, and separately tests a function that breaks long strings and one that undoes three
 * escapes. Small helpers assemble the expected coloured text from painted pieces, so that a table
 * row reads like the listing it describes. Each listing row holds one input with both outputs,
 * which ties the two printers to the same line breaks and the same wrapping. The last large case
 * runs a whole configuration through both.
 */
#include "display/printers.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace wc {
namespace {

// These are the parameters of an ANSI colour sequence without its start and end, which paint()
// adds. Numbers and other bare values share kOther; true, false and null have codes of their own,
// written out in the rows.
constexpr std::string_view kBracket = "35;1";
constexpr std::string_view kString = "38;5;33";
constexpr std::string_view kOther = "38;5;205";

// Puts text between a colour sequence and a reset: code 32 with true gives ESC[32mtrueESC[0m. Even
// empty text yields both sequences, which the expected output relies on where no comma follows a
// value.
std::string paint(std::string_view code, std::string_view text) {
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}
// The line feed comes after the reset, so the colour does not run on into the next line.
std::string paintLine(std::string_view code, std::string_view text) {
    return paint(code, text) + "\n";
}
// The colon and the space after it share one coloured run, and a reset follows before the value.
// Indentation belongs to the text passed in, because the printer colours it together with the key.
std::string key(std::string_view text) {
    return "\x1b[34m" + std::string(text) + "\x1b[31;1m: \x1b[0m";
}
// A closing bracket with a comma has a single reset, at the very end. It therefore differs in
// bytes from paint() followed by kComma, which would reset between the bracket and the comma.
std::string closeWithComma(std::string_view bracket) {
    return "\x1b[35;1m" + std::string(bracket) + "\x1b[31;1m,\x1b[0m\n";
}
// Ends a value's line, line feed included, so a row must not add another one after it.
const std::string kComma = paintLine("31;1", ",");
// A value without a comma is still followed by the comma's colour sequence and a reset with
// nothing between them. Leaving this out of a row makes the comparison fail although the listing
// looks the same on screen.
const std::string kNoComma = paintLine("31;1", "");

struct PrinterCase {
    const char* name;
    std::string input;
    // Counts the whole line, indentation included. The value column is the length of the indented
    // key with its colon and space, and the first line of a string gets the width less that column
    // less 2: with width 40 and column 9 that is 29 bytes.
    int width;
    // The plain listing ends in one line feed even though the inputs have none at their end. The
    // coloured one ends in two, which is why its rows close with an extra line feed after the last
    // bracket.
    std::string plain;
    std::string colour;
};

// A member line is expected as key(), the painted value, then kComma or kNoComma; a line with
// nothing but a bracket is expected as paintLine() or closeWithComma(). The choice between bracket
// line and value depends on what came before: the first brace after an opening square bracket is
// painted as a value and followed by kNoComma, while the next brace in the same array is a plain
// bracket line.
std::vector<PrinterCase> printerCases() {
    // For "ca" the first line takes 8 spaces, the quote and the 19 letters a to s, 28 bytes
    // together. In the 29-byte case the comma is not counted, so a string of exactly that length
    // stays whole; with one byte more, its closing quote moves alone to the next line. At escaped
    // line ends, "custom" starts at column 14 and continues after 15 spaces, whereas the text
    // "p\nq" is first found in the key at column 4 and continues after 5.
    return {
        {"EmptyInputIsOneEmptyLine", "", 120, "\n", "\x1b[38;5;205m\x1b[0m\x1b[31;1m\x1b[0m\n\n"},
        {"SpacesOnlyLineIsABareValue", "{\n   \n}", 120, "{\n   \n}\n",
         paintLine(kBracket, "{") + paint(kOther, "   ") + kNoComma + paintLine(kBracket, "}") +
             "\n"},
        {"ScalarAndEmptyContainerValues",
         "{\n"
         "    \"certs\": [],\n"
         "    \"opts\": {},\n"
         "    \"on\": true,\n"
         "    \"off\": false,\n"
         "    \"n\": null,\n"
         "    \"port\": 443\n"
         "}",
         120,
         "{\n"
         "    \"certs\": [],\n"
         "    \"opts\": {},\n"
         "    \"on\": true,\n"
         "    \"off\": false,\n"
         "    \"n\": null,\n"
         "    \"port\": 443\n"
         "}\n",
         paintLine(kBracket, "{") + key("    \"certs\"") + paint(kBracket, "[]") + kComma +
             key("    \"opts\"") + paint(kBracket, "{}") + kComma + key("    \"on\"") +
             paint("32", "true") + kComma + key("    \"off\"") + paint("32", "false") + kComma +
             key("    \"n\"") + paint("38;5;209", "null") + kComma + key("    \"port\"") +
             paint(kOther, "443") + kNoComma + paintLine(kBracket, "}") + "\n"},
        // Inside an array nothing is recognised but strings: keywords keep
        // their indentation, comment-like lines are elements, ": " is not a
        // key separator. The last element ends the array state, so "]," is a
        // bracket line again.
        {"ArrayElementsAreNeverKeywordsOrComments",
         "{\n"
         "    \"v\": [\n"
         "        true,\n"
         "        false,\n"
         "        null,\n"
         "        \"a: b\",\n"
         "        // note,\n"
         "        # hash,\n"
         "        7\n"
         "    ],\n"
         "    // top\n"
         "    \"w\": 1\n"
         "}",
         120,
         "{\n"
         "    \"v\": [\n"
         "        true,\n"
         "        false,\n"
         "        null,\n"
         "        \"a: b\",\n"
         "        // note,\n"
         "        # hash,\n"
         "        7\n"
         "    ],\n"
         "    // top\n"
         "    \"w\": 1\n"
         "}\n",
         paintLine(kBracket, "{") + key("    \"v\"") + paintLine(kBracket, "[") +
             paint(kOther, "        true") + kComma + paint(kOther, "        false") + kComma +
             paint(kOther, "        null") + kComma + paint(kString, "        \"a: b\"") + kComma +
             paint(kOther, "        // note") + kComma + paint(kOther, "        # hash") + kComma +
             paint(kOther, "        7") + kNoComma + closeWithComma("    ]") +
             paintLine("37", "    // top") + key("    \"w\"") + paint(kOther, "1") + kNoComma +
             paintLine(kBracket, "}") + "\n"},
        // Width 40, value column 10: first-line width 28, continuation width
        // 27 after 11 spaces. The element's indentation counts in the width.
        {"StringElementsWrapAtTheValueColumnOfTheirKey",
         "{\n"
         "    \"ca\": [\n"
         "        \"abcdefghijklmnopqrstuvwxyz0123456789\",\n"
         "        \"short\"\n"
         "    ]\n"
         "}",
         40,
         "{\n"
         "    \"ca\": [\n"
         "        \"abcdefghijklmnopqrs \n"
         "           tuvwxyz0123456789\",\n"
         "        \"short\"\n"
         "    ]\n"
         "}\n",
         paintLine(kBracket, "{") + key("    \"ca\"") + paintLine(kBracket, "[") +
             paint(kString,
                   "        \"abcdefghijklmnopqrs \n"
                   "           tuvwxyz0123456789\"") +
             kComma + paint(kString, "        \"short\"") + kNoComma +
             paintLine(kBracket, "    ]") + paintLine(kBracket, "}") + "\n"},
        // Only the first object's "{" arrives in the array state: it is a
        // value and ends that state; the second "{" is a bracket line.
        {"ArrayOfObjects",
         "{\n"
         "    \"tunnels\": [\n"
         "        {\n"
         "            \"a\": 1\n"
         "        },\n"
         "        {\n"
         "            \"a\": 2\n"
         "        }\n"
         "    ]\n"
         "}",
         120,
         "{\n"
         "    \"tunnels\": [\n"
         "        {\n"
         "            \"a\": 1\n"
         "        },\n"
         "        {\n"
         "            \"a\": 2\n"
         "        }\n"
         "    ]\n"
         "}\n",
         paintLine(kBracket, "{") + key("    \"tunnels\"") + paintLine(kBracket, "[") +
             paint(kBracket, "        {") + kNoComma + key("            \"a\"") +
             paint(kOther, "1") + kNoComma + closeWithComma("        }") +
             paintLine(kBracket, "        {") + key("            \"a\"") + paint(kOther, "2") +
             kNoComma + paintLine(kBracket, "        }") + paintLine(kBracket, "    ]") +
             paintLine(kBracket, "}") + "\n"},
        // Width 40, value column 9: first-line width 29, continuation after
        // 10 spaces.
        {"StringOfFirstLineWidthAndOneByteMore",
         "{\n"
         "    \"k\": \"abcdefghijklmnopqrstuvwxyz0\",\n"
         "    \"m\": \"abcdefghijklmnopqrstuvwxyz01\"\n"
         "}",
         40,
         "{\n"
         "    \"k\": \"abcdefghijklmnopqrstuvwxyz0\",\n"
         "    \"m\": \"abcdefghijklmnopqrstuvwxyz01 \n"
         "          \"\n"
         "}\n",
         paintLine(kBracket, "{") + key("    \"k\"") +
             paint(kString, "\"abcdefghijklmnopqrstuvwxyz0\"") + kComma + key("    \"m\"") +
             paint(kString, "\"abcdefghijklmnopqrstuvwxyz01 \n          \"") + kNoComma +
             paintLine(kBracket, "}") + "\n"},
        // Escaped line ends break the value; later parts start one column
        // right of the first place the value text occurs in the line (inside
        // the key in the second member) and are never wrapped.
        {"EscapedLineEndsBreakWithoutWrapping",
         "{\n"
         "    \"custom\": \"min=tls1.2\\nmax=tls1.3 and a tail beyond the "
         "width\\n\\u003cend\\u003e\",\n"
         "    \"p\\nq\": \"p\\nq\"\n"
         "}",
         20,
         "{\n"
         "    \"custom\": \"min=tls1.2\n"
         "               max=tls1.3 and a tail beyond the width\n"
         "               <end>\",\n"
         "    \"p\\nq\": \"p\n"
         "     q\"\n"
         "}\n",
         paintLine(kBracket, "{") + key("    \"custom\"") + paintLine(kString, "\"min=tls1.2") +
             paintLine(kString, "               max=tls1.3 and a tail beyond the width") +
             paint(kString, "               <end>\"") + kComma + key("    \"p\\nq\"") +
             paintLine(kString, "\"p") + paint(kString, "     q\"") + kNoComma +
             paintLine(kBracket, "}") + "\n"},
        // Width 30, value column 9: first-line width 19. The escapes are
        // undone before wrapping, so the 16 decoded bytes fit.
        {"EscapesAreDecodedBeforeWrapping",
         "{\n"
         "    \"a\": \"\\u003cb\\u003e \\u0026 c \\u0026\\u0026\\u0026\\u0026\\u0026\\u0026\"\n"
         "}",
         30, "{\n    \"a\": \"<b> & c &&&&&&\"\n}\n",
         paintLine(kBracket, "{") + key("    \"a\"") + paint(kString, "\"<b> & c &&&&&&\"") +
             kNoComma + paintLine(kBracket, "}") + "\n"},
    };
}

TEST(Printers, PlainAndColourListings) {
    for (const PrinterCase& c : printerCases()) {
        // Adds the row's name to a failure message, since both expectations below are shared by
        // all rows.
        SCOPED_TRACE(c.name);
        // Expectations rather than assertions, so a row that fails in plain form still shows its
        // coloured result and the later rows still run.
        EXPECT_EQ(PlainJSON(c.input, c.width), c.plain);
        EXPECT_EQ(ColorJSON(c.input, "", c.width), c.colour);
    }
}

// The given code replaces the 34 that key() spells out, while the colon keeps its own colour. The
// input is a single member without braces, so a line is coloured without needing a complete
// document around it.
TEST(Printers, KeyColourParameterColoursKeys) {
    EXPECT_EQ(ColorJSON("    \"a\": 1", "36", 120),
              "\x1b[36m    \"a\"\x1b[31;1m: \x1b[0m" + paint(kOther, "1") + kNoComma + "\n");
}

// A configuration as the display writes it (four spaces per level), width 120.
constexpr std::string_view kConfig = R"({
    "user": "nobody",
    "group": "nogroup",
    "tunnels": [
        {
            "listen": {
                "address": "0.0.0.0",
                "port": 8443,
                "certs": [
                    {
                        "cert": "server.pem",
                        "key": "server.key",
                        "passphrase": "********"
                    }
                ],
                "ca": [
                    "aaaaaaaaa/bbbbbbbbb/ccccccccc/ddddddddd/eeeeeeeee/fffffffff/ggggggggg/hhhhhhhhh/iiiiiiiii/jjjjjj.pem"
                ],
                "custom": "min=tls1.2\nmax=tls1.3"
            },
            "connect": {
                "address": "\u003cbackend\u003e",
                "port": 80,
                "tls": false,
                "certs": [],
                "ca": []
            }
        }
    ]
})";

// The "ca" element: value column 22, so 96 bytes on the first line (20 of
// indentation, the quote, 75 of the path), the rest after 23 spaces. The
// custom text's second part is aligned at column 27, one past its quote.
constexpr std::string_view kConfigPlain = R"({
    "user": "nobody",
    "group": "nogroup",
    "tunnels": [
        {
            "listen": {
                "address": "0.0.0.0",
                "port": 8443,
                "certs": [
                    {
                        "cert": "server.pem",
                        "key": "server.key",
                        "passphrase": "********"
                    }
                ],
                "ca": [
                    "aaaaaaaaa/bbbbbbbbb/ccccccccc/ddddddddd/eeeeeeeee/fffffffff/ggggggggg/hhhhh 
                       hhhh/iiiiiiiii/jjjjjj.pem"
                ],
                "custom": "min=tls1.2
                           max=tls1.3"
            },
            "connect": {
                "address": "<backend>",
                "port": 80,
                "tls": false,
                "certs": [],
                "ca": []
            }
        }
    ]
}
)";

TEST(Printers, FullConfiguration) {
    // The wrapped "ca" line in the expected text ends with a space before its line feed. An editor
    // that strips trailing blanks would remove it and make this comparison fail.
    EXPECT_EQ(PlainJSON(kConfig, 120), kConfigPlain);

    // Indentation for each nesting level, four spaces apiece. Keys and brackets carry theirs
    // inside the painted text, whereas a value after a key has none.
    const std::string in4 = "    ", in8 = in4 + in4, in12 = in8 + in4, in16 = in8 + in8;
    const std::string in20 = in16 + in4, in24 = in16 + in8;
    // The first object in "tunnels" and the first in "certs" follow an opening square bracket, so
    // their braces are painted as values and followed by kNoComma. The brace after "listen" sits
    // on its key's line and is a bracket line. Empty arrays stay on one line and are painted like
    // any other value with its comma.
    const std::string colour =
        paintLine(kBracket, "{") + key(in4 + "\"user\"") + paint(kString, "\"nobody\"") + kComma +
        key(in4 + "\"group\"") + paint(kString, "\"nogroup\"") + kComma + key(in4 + "\"tunnels\"") +
        paintLine(kBracket, "[") + paint(kBracket, in8 + "{") + kNoComma +
        key(in12 + "\"listen\"") + paintLine(kBracket, "{") + key(in16 + "\"address\"") +
        paint(kString, "\"0.0.0.0\"") + kComma + key(in16 + "\"port\"") + paint(kOther, "8443") +
        kComma + key(in16 + "\"certs\"") + paintLine(kBracket, "[") + paint(kBracket, in20 + "{") +
        kNoComma + key(in24 + "\"cert\"") + paint(kString, "\"server.pem\"") + kComma +
        key(in24 + "\"key\"") + paint(kString, "\"server.key\"") + kComma +
        key(in24 + "\"passphrase\"") + paint(kString, "\"********\"") + kNoComma +
        paintLine(kBracket, in20 + "}") + closeWithComma(in16 + "]") + key(in16 + "\"ca\"") +
        paintLine(kBracket, "[") +
        paint(kString, in20 +
                           "\"aaaaaaaaa/bbbbbbbbb/ccccccccc/ddddddddd/eeeeeeeee/fffffffff/"
                           "ggggggggg/hhhhh \n" +
                           std::string(23, ' ') + "hhhh/iiiiiiiii/jjjjjj.pem\"") +
        kNoComma + closeWithComma(in16 + "]") + key(in16 + "\"custom\"") +
        paintLine(kString, "\"min=tls1.2") + paint(kString, std::string(27, ' ') + "max=tls1.3\"") +
        kNoComma + closeWithComma(in12 + "}") + key(in12 + "\"connect\"") +
        paintLine(kBracket, "{") + key(in16 + "\"address\"") + paint(kString, "\"<backend>\"") +
        kComma + key(in16 + "\"port\"") + paint(kOther, "80") + kComma + key(in16 + "\"tls\"") +
        paint("32", "false") + kComma + key(in16 + "\"certs\"") + paint(kBracket, "[]") + kComma +
        key(in16 + "\"ca\"") + paint(kBracket, "[]") + kNoComma + paintLine(kBracket, in12 + "}") +
        paintLine(kBracket, in8 + "}") + paintLine(kBracket, in4 + "]") + paintLine(kBracket, "}") +
        "\n";
    EXPECT_EQ(ColorJSON(kConfig, "", 120), colour);
}

struct MultiLinesCase {
    const char* name;
    std::string text;
    // Column at which the text starts on its first line. Later lines are indented one further, so
    // that they line up behind an opening quote.
    int column;
    // Zero or less turns breaking off: the text comes back as it was, real line feeds included,
    // where a positive width would turn them into escaped ones.
    int width;
    // Written after the space that ends a broken line and before the line feed. The last line does
    // not get it.
    std::string marker;
    std::string expected;
};

// Repeats the alphabet, so neighbouring bytes differ and a byte lost or doubled at a break shows.
// letters(30) ends in d, because index 29 is 3 past a full round of 26.
std::string letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

std::vector<MultiLinesCase> multiLinesCases() {
    // Long enough for three lines at width 120 and column 26: 92 and 91 bytes fill the first two
    // and 67 are left.
    const std::string s250 = letters(250);
    // The parentheses matter: with braces this would be a string of two characters, the byte 27
    // and a space.
    const std::string pad27(27, ' ');
    // A later line holds one byte less than the first, because it starts one column further right:
    // at width 20 and column 2 that is 16 bytes, then 15 after 3 spaces. When the column exceeds
    // the width, the first line still gets one byte and later lines start one past half the width,
    // 61 spaces at width 120. A negative column widens the first line, 20 + 5 - 2 = 23, and later
    // lines have no indentation. INT_MAX less INT_MIN does not fit an int, so that row tests the
    // arithmetic itself.
    return {
        {"WidthZeroKeepsText", "abc\ndef" + letters(300), 10, 0, "", "abc\ndef" + letters(300)},
        {"NegativeWidthKeepsText", "abc\ndef", 10, -5, "", "abc\ndef"},
        {"EmptyText", "", 26, 120, "", ""},
        // 92 bytes first, then 91 and 67, each after 27 spaces.
        {"ColumnTwentySixWidth120", s250, 26, 120, "",
         s250.substr(0, 92) + " \n" + pad27 + s250.substr(92, 91) + " \n" + pad27 +
             s250.substr(183)},
        {"ExactlyFirstLineWidth", letters(29), 9, 40, "", letters(29)},
        {"OneByteOverFirstLineWidth", letters(30), 9, 40, "",
         letters(29) + " \n" + std::string(10, ' ') + "d"},
        // c = 2: first-line width 16, continuation width 15 after 3 spaces.
        {"RealLineEndsBecomeEscapedBreaks", "ab\ncd", 2, 20, "", "ab\\n \n   cd"},
        {"TrailingLineEndLeavesAnIndentedEmptyLine", "ab\n", 2, 20, "", "ab\\n \n   "},
        {"MarkerEndsEveryBrokenLine", "abcdefghijklmnopqrst\nxy", 2, 20, "+",
         "abcdefghijklmnop +\n   qrst\\n +\n   xy"},
        // Degenerate settings still cut at least one byte per line.
        {"ColumnAboveWidth", "x" + std::string(57, 'y') + "zz", 130, 120, "",
         "x \n" + std::string(61, ' ') + std::string(57, 'y') + " \n" + std::string(61, ' ') +
             "zz"},
        {"WidthTwo", "abc", 5, 2, "", "a \n  b \n  c"},
        {"WidthOne", "ab", 0, 1, "", "a \n b"},
        {"NegativeColumn", letters(30), -5, 20, "", letters(23) + " \n" + letters(30).substr(23)},
        {"ExtremeColumnAndWidth", "ab\ncd", INT_MIN, INT_MAX, "", "ab\\n \ncd"},
        {"HugeWidth", letters(300), 10, INT_MAX, "", letters(300)},
    };
}

TEST(MultiLines, Breaking) {
    for (const MultiLinesCase& c : multiLinesCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(multiLines(c.text, c.column, c.width, c.marker), c.expected);
    }
}

TEST(DecodeEscapeText, OnlyThreeEscapesAreUndone) {
    const struct {
        // The inputs are raw strings, so a backslash in them is one byte of the text to decode.
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {R"(\u003ca\u003e \u0026)", "<a> &"},
        {R"(\u0026\u0026\u0026)", "&&&"},
        // The escape's backslash may be the second half of an escaped one.
        {R"(\\u0026)", R"(\&)"},
        {R"(\u003C \u003E \u0027 \" \\ \n \t)", R"(\u003C \u003E \u0027 \" \\ \n \t)"},
        {R"(\u002 \u00266)", R"(\u002 &6)"},
        {R"(\u005cu0026)", R"(\u005cu0026)"},
    };
    for (const auto& c : cases) {
        // Streams the input, because these rows have no name to tell them apart.
        EXPECT_EQ(decodeEscapeText(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace wc
