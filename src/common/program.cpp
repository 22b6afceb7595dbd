/*
 * Answers where the program and its user's home are. ExecDir() builds on ExecPath(), which needs
 * the name stored by setProgramName(); HomeDir() doesn't use that name and tries its sources in
 * turn until one gives an answer.
 */
#include "common/program.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace wc {
namespace {

std::optional<std::string> gProgramName;

constexpr std::string_view kOutputTrim = "\n\r\t ";

}  // namespace

void setProgramName(std::optional<std::string> argv0) {
    gProgramName = std::move(argv0);
}

Result<std::string> HomeDir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);

    Result<std::string> entry = runCapture("getent", {"passwd", std::to_string(::getuid())});
    if (entry) {
        std::string_view record = trimBytes(*entry, kOutputTrim);
        if (!record.empty()) {
            std::vector<std::string> fields = split(record, ":", 7);
            // Index 5 is the home directory: "u:x:1000:1000::/home/u:/bin/sh" gives "/home/u". A
            // shorter record falls through to the shell.
            if (fields.size() > 5) return fields[5];
        }
    } else if (!isNotExist(entry.error())) {
        // Only an ENOENT error, as when getent isn't installed, moves on to the shell. A non-zero
        // exit carries code 0 and ends the lookup here.
        return entry;
    }

    Result<std::string> shell = runCapture("sh", {"-c", "cd && pwd"});
    if (!shell) return shell;
    std::string_view dir = trimBytes(*shell, kOutputTrim);
    if (dir.empty()) return ErrorInfo{"Blank output when reading home directory."};
    return std::string(dir);
}

Result<std::string> ExecPath() {
    if (!gProgramName) return ErrorInfo{"the program was started without a name"};
    Result<std::string> exe = lookPath(*gProgramName);
    if (!exe) return exe;
    // lookPath() may return a relative path, which is resolved against the working directory at
    // the time of this call.
    return absPath(*exe);
}

Result<std::string> ExecDir() {
    Result<std::string> exe = ExecPath();
    if (!exe) return exe;
    return dirName(*exe);
}

}  // namespace wc
