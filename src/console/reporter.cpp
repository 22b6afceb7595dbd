#include "console/reporter.hpp"

#include <unistd.h>

#include "common/text.hpp"

namespace wc {
namespace {

// Set once at start-up, before any other thread runs; read only after.
bool gMono = false;
bool gFatalsAsWarnings = false;

struct Severity {
    std::string_view prefix, prefixColour, messageColour;
};

Severity severityOf(bool exit, int status) {
    if (status == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
    if (exit && !gFatalsAsWarnings) return {"ABORTED: ", "38;5;124", "38;5;9"};
    return {"WARNING: ", "38;5;166", "38;5;208"};
}

// Wraps each placeholder so that its value stands in its own colour and the
// text after it returns to the message colour.
std::string colourPlaceholders(std::string_view tmpl, std::string_view messageColour) {
    const std::string back = "\033[" + std::string(messageColour) + "m";
    std::string out = replaceAll(tmpl, "%s", "\033[38;5;32m%s" + back);
    out = replaceAll(out, "%d", "\033[38;5;36m%d" + back);
    return replaceAll(out, "%v", "\033[38;5;2m%v" + back);
}

// A fatal message is the last one, even while other threads report.
void report(bool exit, int status, const std::string& line) {
    if (exit) writeLastMessage(STDERR_FILENO, line, status);
    writeMessage(STDERR_FILENO, line);
}

}  // namespace

std::string formatReport(bool exit, int status, bool mono, std::string_view tmpl, Args args,
                         const ErrorInfo* err) {
    const Severity severity = severityOf(exit, status);
    if (mono) {
        std::string line = std::string(severity.prefix) + fillTemplate(tmpl, args);
        if (err) line += "\n         Error: " + err->text + ".";
        return line + "\n";
    }
    std::string message = fillTemplate(colourPlaceholders(tmpl, severity.messageColour), args);
    if (err) {
        message += "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m" + err->text +
                   "\033[38;5;196m.";
    }
    std::string line = "\033[";
    line.append(severity.prefixColour).append(";1m").append(severity.prefix);
    line.append("\033[0;").append(severity.messageColour).append("m");
    return line + message + "\033[0m\n";
}

void setMonochrome(bool mono) {
    gMono = mono;
}

bool monochrome() {
    return gMono;
}

void writeFatalsAsWarnings() {
    gFatalsAsWarnings = true;
}

void OutputError(bool exit, int status, std::string_view tmpl, Args args) {
    report(exit, status, formatReport(exit, status, gMono, tmpl, args, nullptr));
}

bool CheckError(const Error& err, bool exit, int status, std::string_view tmpl, Args args) {
    if (!err) return false;
    report(exit, status, formatReport(exit, status, gMono, tmpl, args, &*err));
    return true;
}

// A warning's status only has to differ from 0; -1 is what every warning
// has always carried.
constexpr int kWarning = -1;

void succeed(std::string_view tmpl, Args args) {
    OutputError(false, 0, tmpl, args);
}

void warn(std::string_view tmpl, Args args) {
    OutputError(false, kWarning, tmpl, args);
}

void fatal(ExitStatus status, std::string_view tmpl, Args args) {
    OutputError(true, static_cast<int>(status), tmpl, args);
    // OutputError ends the process for any status but 0, which no caller of
    // fatal gives.
    exitProcess(status);
}

bool warnIf(const Error& err, std::string_view tmpl, Args args) {
    return CheckError(err, false, kWarning, tmpl, args);
}

void fatalIf(const Error& err, ExitStatus status, std::string_view tmpl, Args args) {
    CheckError(err, true, static_cast<int>(status), tmpl, args);
}

}  // namespace wc
