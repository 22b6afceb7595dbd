// Reading JSON text into the configuration records.
//
// The text is tokenised by nlohmann/json's SAX parser; this decoder receives
// the events and applies the configuration's own rules as they arrive, with a
// stack of the objects and arrays that are open. No document tree is built.
//
// After the first type error the decoder stops storing but lets the parser
// run on, so that a syntax error anywhere in the text is reported in its place
// (the text is judged as JSON first, then as a configuration).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "config/json_fields.hpp"
#include "config/model.hpp"

namespace wc {
namespace {

using json = nlohmann::json;
using json_fields::eachField;
using json_fields::isExtension;
using json_fields::isList;
using json_fields::isRecord;

// A field, list element or the whole record that one JSON value goes into.
using Slot =
    std::variant<std::string*, int32_t*, bool*, Config*, Tunnel*, TCPListen*, TCPConnect*,
                 CertKeyPair*, CertItem*, List<std::string>*, List<Tunnel>*, List<CertKeyPair>*,
                 List<CertItem>*, ExtensionList<std::string>*, ExtensionList<CertItem>*,
                 Extension<int32_t>*, Extension<bool>*, Extension<ProxyVersion>*,
                 Extension<std::string>*, StatusListen*, Extension<StatusListen>*>;

template <class P>
using Pointee = std::remove_pointer_t<P>;

// Where a value goes, with its place in the text ("tunnels[0].listen.port")
// for error texts.
struct Dest {
    Slot slot;
    std::string path;
};

// An object or array being decoded into a record or a list.
struct Frame {
    std::string path;
    // Objects: the destination of a key's value (none for an unknown key),
    // and that of the value that follows the last key.
    std::function<std::optional<Dest>(std::string_view key, const std::string& path)> field;
    std::optional<Dest> pending;
    // Records that take no unknown key, and what makes the whole record
    // unusable once it is read.
    bool strict = false;
    std::function<Error()> check;
    // Arrays: the slot of element i (a new element starts empty), the cut to
    // n elements at the end, and the number of elements read so far.
    std::function<Slot(std::size_t i)> element;
    std::function<void(std::size_t n)> cut;
    std::size_t count = 0;
};

enum class Outcome { Stored, WrongType, OutOfRange, Negative, NotAProxyVersion };

std::string kindName(const Slot& slot) {
    return std::visit(
        [](auto* p) -> std::string {
            using T = Pointee<decltype(p)>;
            if constexpr (std::is_same_v<T, std::string> ||
                          std::is_same_v<T, Extension<std::string>> ||
                          std::is_same_v<T, Extension<ProxyVersion>>) {
                return "string";
            } else if constexpr (std::is_same_v<T, int32_t> ||
                                 std::is_same_v<T, Extension<int32_t>>) {
                return "integer";
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, Extension<bool>>) {
                return "boolean";
            } else if constexpr (isList<T>) {
                return "array";
            } else {
                return "object";
            }
        },
        slot);
}

std::string childPath(const std::string& parent, std::string_view key) {
    return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// Stores `value` when the slot has the type T, or is an extension of that
// type; any other slot cannot take it.
template <class T, class P, class V>
Outcome store(P* slot, V&& value) {
    if constexpr (std::is_same_v<P, T> || std::is_same_v<P, Extension<T>>) {
        *slot = std::forward<V>(value);
        return Outcome::Stored;
    } else {
        return Outcome::WrongType;
    }
}

// The ProxyVersion that a proxy-protocol text names, in any case.
std::optional<ProxyVersion> proxyVersionNamed(std::string_view text) {
    for (std::size_t i = 0; i < std::size(json_fields::kProxyVersionNames); ++i) {
        if (equalFoldAscii(json_fields::kProxyVersionNames[i], text)) {
            return static_cast<ProxyVersion>(i);
        }
    }
    return std::nullopt;
}

template <class I>
std::optional<int32_t> toInt32(I value) {
    if (std::in_range<int32_t>(value)) {
        return static_cast<int32_t>(value);
    }
    return std::nullopt;
}

// The SAX handler: one method per event, as nlohmann::json::sax_parse calls
// them. Each returns false only to stop the parser at a syntax error.
class Decoder {
  public:
    Decoder(Config& cfg, Form form) : cfg_(cfg), form_(form) {}

    Error error() const { return error_; }

    bool null() {
        return scalar("null", [](auto* p) {
            // A list or an extension key given as null is absent.
            if constexpr (isList<Pointee<decltype(p)>> || isExtension<Pointee<decltype(p)>>) {
                p->reset();
            }
            return Outcome::Stored;
        });
    }

    bool boolean(bool v) {
        return scalar(v ? "true" : "false", [v](auto* p) { return store<bool>(p, v); });
    }

    bool number_integer(json::number_integer_t v) { return integer(toInt32(v), std::to_string(v)); }

    bool number_unsigned(json::number_unsigned_t v) {
        return integer(toInt32(v), std::to_string(v));
    }

    bool number_float(json::number_float_t, const json::string_t& text) {
        return scalar("number " + text, [](auto*) { return Outcome::WrongType; });
    }

    bool string(json::string_t& v) {
        // Filled only for a text that its field refuses: the texts of other
        // fields may be keys and pass phrases, which are never copied.
        std::string refused;
        return scalar(
            "string",
            [&](auto* p) {
                if constexpr (std::is_same_v<Pointee<decltype(p)>, Extension<ProxyVersion>>) {
                    const std::optional<ProxyVersion> header = proxyVersionNamed(v);
                    if (!header) {
                        refused = "string " + encodeJsonString(v);
                        return Outcome::NotAProxyVersion;
                    }
                    *p = *header;
                    return Outcome::Stored;
                } else {
                    return store<std::string>(p, std::move(v));
                }
            },
            refused);
    }

    // JSON text holds no binary values; the method completes the interface.
    bool binary(json::binary_t&) {
        return scalar("binary data", [](auto*) { return Outcome::WrongType; });
    }

    bool start_object(std::size_t) {
        return open("object", [this](auto* p, std::string& path) {
            using T = Pointee<decltype(p)>;
            if constexpr (isRecord<T>) {
                stack_.push_back(objectFrame(*p, std::move(path)));
                return true;
            } else if constexpr (json_fields::isRecordExtension<T>) {
                // Read afresh: a repeated key replaces the record.
                stack_.push_back(objectFrame(p->emplace(), std::move(path)));
                return true;
            } else {
                return false;
            }
        });
    }

    bool start_array(std::size_t) {
        return open("array", [this](auto* p, std::string& path) {
            if constexpr (isList<Pointee<decltype(p)>>) {
                if (!*p) {
                    p->emplace();
                }
                stack_.push_back(arrayFrame(**p, std::move(path)));
                return true;
            } else {
                return false;
            }
        });
    }

    bool key(json::string_t& key) {
        if (!error_ && skipDepth_ == 0) {
            Frame& frame = stack_.back();
            frame.pending = frame.field(key, frame.path);
            if (!frame.pending && frame.strict)
                error_ = makeError("unknown key at \"" + childPath(frame.path, key) + "\"");
        }
        return true;
    }

    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
        // The library's text starts with a tag ("[json.exception.parse_error.101] ")
        // and a line and column; the text read here is usually one long line,
        // so the byte position (from 1, the end of the text counting as one
        // byte more) is given instead.
        std::string_view text = ex.what();
        if (auto tagEnd = text.find("] "); tagEnd != std::string_view::npos) {
            text.remove_prefix(tagEnd + 2);
        }
        if (text.starts_with("parse error")) {
            if (auto colon = text.find(": "); colon != std::string_view::npos) {
                text.remove_prefix(colon + 2);
            }
        }
        std::string_view separator = ": ";
        if (constexpr std::string_view lead = "syntax error "; text.starts_with(lead)) {
            text.remove_prefix(lead.size());  // "syntax error while parsing ..."
            separator = " ";
        }
        error_ = makeError("syntax error at byte " + std::to_string(position) +
                           std::string(separator) + std::string(text));
        return false;
    }

  private:
    // The destination of the next value; none inside an ignored value, after
    // an error, or for the value of an unknown key.
    std::optional<Dest> next() {
        if (error_ || skipDepth_ > 0) {
            return std::nullopt;
        }
        if (stack_.empty()) {
            return Dest{&cfg_, ""};
        }
        Frame& frame = stack_.back();
        if (frame.element) {
            const std::size_t i = frame.count++;
            return Dest{frame.element(i), frame.path + "[" + std::to_string(i) + "]"};
        }
        return std::exchange(frame.pending, std::nullopt);
    }

    // `what` names the kind of value for a wrong type, `value` the value
    // itself for a value that the field cannot take.
    template <class Put>
    bool scalar(const std::string& what, Put put, const std::string& value = {}) {
        if (std::optional<Dest> dest = next()) {
            if (Outcome outcome = std::visit(put, dest->slot); outcome != Outcome::Stored) {
                fail(outcome, outcome == Outcome::WrongType ? what : value, *dest);
            }
        }
        return true;
    }

    bool integer(std::optional<int32_t> v, const std::string& text) {
        const std::string what = "number " + text;
        return scalar(
            what,
            [v](auto* p) {
                using T = Pointee<decltype(p)>;
                if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, Extension<int32_t>>) {
                    if (!v) {
                        return Outcome::OutOfRange;
                    }
                    if (std::is_same_v<T, Extension<int32_t>> && *v < 0) {
                        return Outcome::Negative;
                    }
                    *p = *v;
                    return Outcome::Stored;
                } else {
                    return Outcome::WrongType;
                }
            },
            what);
    }

    // Starts an object or array: `push` opens a frame for a record or list
    // slot and refuses any other. Ignored values are only counted, so that
    // their end is found.
    template <class Push>
    bool open(const std::string& what, Push push) {
        std::optional<Dest> dest = next();
        if (!dest) {
            ++skipDepth_;
        } else if (!std::visit([&](auto* p) { return push(p, dest->path); }, dest->slot)) {
            fail(Outcome::WrongType, what, *dest);
        }
        return true;
    }

    bool close() {
        if (error_) {
            return true;
        }
        if (skipDepth_ > 0) {
            --skipDepth_;
            return true;
        }
        Frame& frame = stack_.back();
        if (frame.cut) {
            frame.cut(frame.count);
        }
        if (frame.check) {
            error_ = frame.check();
        }
        stack_.pop_back();
        return true;
    }

    template <class R>
    Frame objectFrame(R& record, std::string path) {
        Frame frame;
        frame.path = std::move(path);
        frame.field = [this, &record](std::string_view key,
                                      const std::string& base) -> std::optional<Dest> {
            std::optional<Dest> found;
            eachField(record, form_, [&](std::string_view name, auto& field) {
                if (!found && equalFoldAscii(name, key)) {
                    found = Dest{&field, childPath(base, name)};
                }
            });
            return found;
        };
        if constexpr (std::is_same_v<R, StatusListen>) {
            frame.strict = true;
            frame.check = [&record, where = frame.path] {
                return checkStatusListen(record, where);
            };
        }
        return frame;
    }

    template <class T>
    static Frame arrayFrame(std::vector<T>& list, std::string path) {
        Frame frame;
        frame.path = std::move(path);
        frame.element = [&list](std::size_t i) -> Slot {
            if (i == list.size()) {
                list.emplace_back();
            }
            return &list[i];
        };
        frame.cut = [&list](std::size_t n) { list.resize(n); };
        return frame;
    }

    void fail(Outcome outcome, const std::string& what, const Dest& dest) {
        const std::string where =
            dest.path.empty() ? "at the top level" : "at \"" + dest.path + "\"";
        if (outcome == Outcome::OutOfRange) {
            error_ = makeError(what + " is out of the 32-bit integer range " + where);
        } else if (outcome == Outcome::Negative) {
            error_ = makeError(what + " is out of the range 0 to 2147483647 " + where);
        } else if (outcome == Outcome::NotAProxyVersion) {
            error_ = makeError(what + " is not \"v1\", \"v2\" or \"\" " + where);
        } else {
            error_ = makeError("cannot read " + what + " as " + kindName(dest.slot) + " " + where);
        }
    }

    Config& cfg_;
    Form form_;
    std::vector<Frame> stack_;
    int skipDepth_ = 0;  // depth inside an ignored value
    Error error_;
};

}  // namespace

Error decodeConfig(std::string_view text, Config& cfg, Form form) {
    Decoder decoder(cfg, form);
    json::sax_parse(text, &decoder, json::input_format_t::json, true);
    return decoder.error();
}

}  // namespace wc
