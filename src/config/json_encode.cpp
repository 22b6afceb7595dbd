// Writing the configuration records as JSON text.
//
// The layout matches a compact writer followed by a re-indenter: with an
// empty indent no white space at all; otherwise every member and element on
// a line of its own, ": " after keys, empty containers closed in place, and
// no line end after the last brace.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "config/json_fields.hpp"
#include "config/model.hpp"

namespace wc {
namespace {

using json_fields::eachField;
using json_fields::isExtension;
using json_fields::isRecord;

// Length of the well-formed UTF-8 sequence that starts `s`, or 0 when the
// first byte starts none (a stray continuation byte, an overlong form, a
// surrogate, a code point beyond U+10FFFF, or a cut-off sequence).
std::size_t utf8Length(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        lo = lead == 0xE0 ? 0xA0 : lo;
        hi = lead == 0xED ? 0x9F : hi;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        lo = lead == 0xF0 ? 0x90 : lo;
        hi = lead == 0xF4 ? 0x8F : hi;
    } else {
        return 0;
    }
    if (s.size() < n || byte(1) < lo || byte(1) > hi) {
        return 0;
    }
    for (std::size_t i = 2; i < n; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return n;
}

void appendAscii(SecretText& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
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
        case '<':
            out += "\\u003c";
            break;
        case '>':
            out += "\\u003e";
            break;
        case '&':
            out += "\\u0026";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
    }
}

void appendJsonString(SecretText& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const std::string_view rest = s.substr(i);
        const std::size_t n = utf8Length(rest);
        if (n == 1) {
            appendAscii(out, static_cast<unsigned char>(s[i]));
        } else if (n == 0) {
            out += "\\ufffd";
        } else if (rest.starts_with("\xE2\x80\xA8")) {
            out += "\\u2028";
        } else if (rest.starts_with("\xE2\x80\xA9")) {
            out += "\\u2029";
        } else {
            out += rest.substr(0, n);
        }
        i += n == 0 ? 1 : n;
    }
    out += '"';
}

class Writer {
  public:
    Writer(Form form, std::string_view indent) : form_(form), indent_(indent) {}

    std::string take() const { return std::string(out_.view()); }

    void write(const std::string& s) { appendJsonString(out_, s); }
    void write(int32_t v) { out_ += std::to_string(v); }
    void write(bool v) { out_ += v ? "true" : "false"; }
    void write(ProxyVersion v) {
        appendJsonString(out_, json_fields::kProxyVersionNames[static_cast<int>(v)]);
    }
    template <class T>
    requires isExtension<Extension<T>>
    void write(const Extension<T>& v) { write(*v); }  // only when set

    template <class T>
    void write(const List<T>& list) {
        if (!list) {
            out_ += "null";
            return;
        }
        container('[', ']', [&](auto& item) {
            for (const T& element : *list) {
                item();
                write(element);
            }
        });
    }

    template <class R>
    requires isRecord<R>
    void write(const R& record) {
        container('{', '}', [&](auto& item) {
            eachField(record, form_, [&](std::string_view key, const auto& field) {
                if constexpr (isExtension<std::remove_cvref_t<decltype(field)>>) {
                    if (!field) {
                        return;
                    }
                }
                item();
                appendJsonString(out_, key);
                out_ += indent_.empty() ? ":" : ": ";
                write(field);
            });
        });
    }

  private:
    // Writes `open`, the members that `fill` writes (each announced by a
    // call of the item function it is given) and `close`.
    template <class F>
    void container(char open, char close, F&& fill) {
        out_ += open;
        ++depth_;
        bool any = false;
        auto item = [&] {
            if (any) {
                out_ += ',';
            }
            any = true;
            newline();
        };
        fill(item);
        --depth_;
        if (any) {
            newline();
        }
        out_ += close;
    }

    void newline() {
        if (indent_.empty()) {
            return;
        }
        out_ += '\n';
        for (int i = 0; i < depth_; ++i) {
            out_ += indent_;
        }
    }

    Form form_;
    std::string_view indent_;
    int depth_ = 0;
    // The text holds every key and pass phrase of a hand-over: what it leaves
    // behind as it grows, and at its end, is wiped.
    SecretText out_;
};

}  // namespace

std::string encodeJsonString(std::string_view s) {
    SecretText out;
    appendJsonString(out, s);
    return std::string(out.view());
}

std::string encodeConfig(const Config& cfg, Form form, std::string_view indent) {
    Writer writer(form, indent);
    writer.write(cfg);
    return writer.take();
}

}  // namespace wc
