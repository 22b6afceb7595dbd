// printf-style filling of message templates, as the program's messages use
// them: %s (text), %d (integer), %v (either, in its plain form), %q (text in
// double quotes with Go-style escapes), %c (the character with the given
// code) and %% (a percent sign).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace wc {

using FormatArg = std::variant<std::string, int64_t>;

// A FormatArg from anything text-like or integral.
struct Arg {
    FormatArg value;
    Arg(std::string_view s) : value(std::string(s)) {}  // NOLINT
    Arg(const std::string& s) : value(s) {}             // NOLINT
    Arg(const char* s) : value(std::string(s)) {}       // NOLINT
    template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
    Arg(I i) : value(static_cast<int64_t>(i)) {}  // NOLINT
};

using Args = std::initializer_list<Arg>;

// Fills the template with the arguments in order. A verb without an argument
// is written "%!v(MISSING)"; surplus arguments are ignored.
std::string fillTemplate(std::string_view tmpl, Args args);

// Quotes a text the way %q does.
std::string quote(std::string_view s);

}  // namespace wc
