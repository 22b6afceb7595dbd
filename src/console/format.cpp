/*
 * Fills message templates in one left-to-right pass, taking the next argument at each verb, and
 * quotes text for %q. Inserted values go straight to the output and are not scanned again, so a
 * percent sign inside a file name is never taken for a verb.
 */
#include "console/format.hpp"

#include <cstdio>
#include <vector>

namespace wc {
namespace {

std::string plain(const FormatArg& arg) {
    if (const auto* text = std::get_if<std::string>(&arg)) return *text;
    return std::to_string(std::get<int64_t>(arg));
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up fail the c < 0x20 test and are copied unchanged, which
    // keeps UTF-8 text intact.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    // Two hex digits: byte 0x1B becomes the four characters \x1b.
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string fillTemplate(std::string_view tmpl, Args args) {
    // An initializer_list has no indexing; the pointers stay valid because its array outlives this
    // call.
    std::vector<const FormatArg*> values;
    for (const Arg& arg : args)
        values.push_back(&arg.value);
    size_t next = 0;
    std::string out;
    out.reserve(tmpl.size() + 32);
    for (size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        // A percent sign in last place has no verb and is copied as it stands.
        if (c != '%' || i + 1 >= tmpl.size()) {
            out += c;
            continue;
        }
        char verb = tmpl[++i];
        if (verb == '+' && i + 1 < tmpl.size() && tmpl[i + 1] == 'v') verb = tmpl[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= values.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        // An unknown verb uses up an argument too, but %% does not: "%s%%%d" with "a" and 5 gives
        // a%5.
        const FormatArg& value = *values[next++];
        switch (verb) {
            case 'q':
                out += quote(plain(value));
                break;
            case 'c':
                if (const auto* code = std::get_if<int64_t>(&value)) {
                    out += static_cast<char>(*code);
                } else {
                    out += plain(value);
                }
                break;
            default:
                out += plain(value);
                break;
        }
    }
    return out;
}

}  // namespace wc
