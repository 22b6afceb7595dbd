#include "console/format.hpp"

#include <cstdio>
#include <vector>

namespace wc {
namespace {

std::string plain(const FormatArg& a) {
    if (const auto* s = std::get_if<std::string>(&a)) return *s;
    return std::to_string(std::get<int64_t>(a));
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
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
    std::vector<const FormatArg*> list;
    for (const Arg& a : args)
        list.push_back(&a.value);
    size_t next = 0;
    std::string out;
    out.reserve(tmpl.size() + 32);
    for (size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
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
        if (next >= list.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FormatArg& a = *list[next++];
        switch (verb) {
            case 'q':
                out += quote(plain(a));
                break;
            case 'c':
                if (const auto* n = std::get_if<int64_t>(&a)) {
                    out += static_cast<char>(*n);
                } else {
                    out += plain(a);
                }
                break;
            default:
                out += plain(a);
                break;
        }
    }
    return out;
}

}  // namespace wc
