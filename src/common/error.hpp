// Error values that travel beside results. Operations that can fail return
// an Error (or a Result<T>); only the caller reports it, through the console
// reporter. `code` keeps the errno of a failed system call so that callers can
// recognise a missing file without parsing text.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace wc {

struct ErrorInfo {
    std::string text;
    int code = 0;  // errno of the failed system call, 0 for our own errors
};

// An optional error: empty means success.
using Error = std::optional<ErrorInfo>;

inline Error makeError(std::string text, int code = 0) {
    return ErrorInfo{std::move(text), code};
}

// The error of a failed system call on `path`, worded "op path: reason".
Error systemError(const std::string& op, const std::string& path, int code);

// True for the system's file-does-not-exist error.
inline bool isNotExist(const Error& err) {
    return err && err->code == ENOENT;
}

// A value or the error that kept it from being made.
template <class T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
    Result(ErrorInfo err) : v_(std::move(err)) {}  // NOLINT
    static Result fail(Error err) { return Result(std::move(*err)); }

    bool ok() const { return std::holds_alternative<T>(v_); }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<T>(v_); }
    const T& value() const { return std::get<T>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    Error error() const { return ok() ? Error{} : Error{std::get<ErrorInfo>(v_)}; }

  private:
    std::variant<T, ErrorInfo> v_;
};

}  // namespace wc
