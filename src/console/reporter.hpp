// The message reporter: every success, warning and fatal message of the
// program goes through here, one write(2) per message on standard error.
//
// Callers state their intent: `succeed` gives a "SUCCESS: " line, `warn` a
// "WARNING: " line and carries on, `fatal` an "ABORTED: " line, then "\n" on
// standard output and the end of the process with the given status. The
// `...If` forms report only when an error is set, with the error's text on a
// line of its own. Colours are on unless `setMonochrome` turned them off, once,
// at start-up.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/output.hpp"
#include "console/format.hpp"

namespace wc {

// Turns colours off (or on) for every message and listing from then on.
void setMonochrome(bool mono);
bool monochrome();

// From then on a fatal message is written as a warning, and still ends the
// process: the process of a reload's loading, whose end leaves the service
// running on. Once, before any other thread runs.
void writeFatalsAsWarnings();

void succeed(std::string_view tmpl, Args args = {});
void warn(std::string_view tmpl, Args args = {});
[[noreturn]] void fatal(ExitStatus status, std::string_view tmpl, Args args = {});

// Report only when `err` is set; warnIf tells whether it reported.
bool warnIf(const Error& err, std::string_view tmpl, Args args = {});
void fatalIf(const Error& err, ExitStatus status, std::string_view tmpl, Args args = {});

// The two reporting functions behind the intents, the one place where a
// message is made and written. Status 0 gives a "SUCCESS: " line; any other
// status gives "WARNING: " when exit is off and "ABORTED: " when it is on.
void OutputError(bool exit, int status, std::string_view tmpl, Args args = {});
bool CheckError(const Error& err, bool exit, int status, std::string_view tmpl, Args args = {});

// The exact bytes one report writes to standard error (err may be null).
std::string formatReport(bool exit, int status, bool mono, std::string_view tmpl, Args args,
                         const ErrorInfo* err);

}  // namespace wc
