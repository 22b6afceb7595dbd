// The pass phrase prompt: asks for one line of secret input on standard input
// without echoing it when standard input is a terminal.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wc {

// The line that was read, white space trimmed from both ends, and the error of
// the step that failed. The text is kept even when an error comes with it
// (what was typed before the end of input, say); callers should take it as an
// answer only when `error` is empty.
//
// The answer wipes its text when it is destroyed and when it is moved from. A
// text that takes the answer's over by move assignment leaves its own old
// buffer here, so that buffer is wiped with the answer too.
struct PasswordAnswer {
    std::string text;
    Error error;

    PasswordAnswer() = default;
    PasswordAnswer(PasswordAnswer&& other) noexcept;
    PasswordAnswer& operator=(PasswordAnswer&& other) noexcept;
    PasswordAnswer(const PasswordAnswer&) = delete;
    PasswordAnswer& operator=(const PasswordAnswer&) = delete;
    ~PasswordAnswer();
};

// Writes `prompt` to `outFd` unchanged, reads one line from standard input and
// writes a closing "\n" to `outFd` on every way out; write failures are
// ignored. When standard input is a character device, echo is switched off
// with "/bin/stty -echo" before the read and on again with "/bin/stty echo"
// after it, and SIGINT, SIGTERM or SIGQUIT arriving meanwhile switch echo on
// before the signal takes its course. The line is read no further than its
// newline, so later reads go on from the next line; it may be of any length.
// Errors: "EOF" when input ends before a newline (with what came before it),
// "read /dev/stdin: ..." for a failed read, "fork/exec /bin/stty: ..." and
// "wait: ..." when `stty` cannot be run. Not safe for concurrent calls.
PasswordAnswer GetPassword(std::string_view prompt, int outFd);

}  // namespace wc
