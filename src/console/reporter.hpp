// The message reporter: every success, warning and fatal message of the
// program goes through here, one write(2) per message on standard error.
//
// Status 0 gives a "SUCCESS: " line; any other status gives "WARNING: " when
// exit is off and "ABORTED: " when it is on. With exit on, the process then
// writes "\n" to standard output and ends with that status.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "console/format.hpp"

namespace wc {

// Prints one message. Comes back only when exit is off.
void OutputError(bool exit, int status, bool mono, std::string_view tmpl, Args args = {});

// With no error: prints nothing and gives false. With an error: prints the
// message followed by the error's text on a line of its own and gives true
// (reached only when exit is off).
bool CheckError(const Error& err, bool exit, int status, bool mono, std::string_view tmpl,
                Args args = {});

// The exact bytes one report writes to standard error (err may be null).
std::string formatReport(bool exit, int status, bool mono, std::string_view tmpl, Args args,
                         const ErrorInfo* err);

// Writes all of `text` to a descriptor, ignoring failures.
void writeAll(int fd, std::string_view text);

// Writes "\n" to standard output and ends the process at once.
[[noreturn]] void exitProcess(int status);

}  // namespace wc
