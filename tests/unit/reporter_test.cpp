/*
 * Compares formatReport's output byte for byte, first in plain text and then with colour escapes,
 * and finishes with a death test of warn and fatal racing on two threads. The expected strings
 * spell out every escape sequence, so a change of colour, indent or punctuation shows up here.
 */
#include "console/reporter.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace wc {
namespace {

const std::string E = "\033[";

TEST(Reporter, MonoLines) {
    ErrorInfo err{"open x: no such file or directory"};
    struct Case {
        bool exit;
        int status;
        const ErrorInfo* err;
        // Status 0 gives SUCCESS whatever exit says; otherwise exit picks ABORTED over WARNING.
        // The error line is indented by nine spaces, the width of "ABORTED: ".
        std::string expected;
    } cases[] = {
        {false, -1, nullptr, "WARNING: Tunnel <a:1 -> b:2> failed 7.\n"},
        {true, 4, nullptr, "ABORTED: Tunnel <a:1 -> b:2> failed 7.\n"},
        {false, 0, nullptr, "SUCCESS: Tunnel <a:1 -> b:2> failed 7.\n"},
        {true, 0, nullptr, "SUCCESS: Tunnel <a:1 -> b:2> failed 7.\n"},
        {true, 3, &err,
         "ABORTED: Tunnel <a:1 -> b:2> failed 7.\n         Error: open x: no such file or "
         "directory.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatReport(c.exit, c.status, true, "Tunnel %s failed %d.", {"<a:1 -> b:2>", 7},
                               c.err),
                  c.expected);
    }
}

TEST(Reporter, ColourWithoutPlaceholders) {
    EXPECT_EQ(formatReport(false, 0, false, "Start successfully.", {}, nullptr),
              E + "38;5;22;1mSUCCESS: " + E + "0;38;5;28mStart successfully." + E + "0m\n");
}

TEST(Reporter, ColourPlaceholdersReturnToMessageColour) {
    // Text after a placeholder returns to the warning's message colour by naming it again, since a
    // plain reset would leave the rest uncoloured.
    const std::string back = E + "38;5;208m";
    EXPECT_EQ(formatReport(false, -1, false, "x %d:%s - %d %v.", {1, "f", 2, "v"}, nullptr),
              E + "38;5;166;1mWARNING: " + E + "0;38;5;208mx " + E + "38;5;36m1" + back + ":" + E +
                  "38;5;32mf" + back + " - " + E + "38;5;36m2" + back + " " + E + "38;5;2mv" +
                  back + "." + E + "0m\n");
}

TEST(Reporter, ErrorTextIsNeverATemplate) {
    ErrorInfo err{"bad %s and %d."};
    EXPECT_EQ(formatReport(true, 2, true, "Failed %s.", {"a"}, &err),
              "ABORTED: Failed a.\n         Error: bad %s and %d..\n");
    EXPECT_EQ(formatReport(true, 2, false, "Failed.", {}, &err),
              E + "38;5;124;1mABORTED: " + E + "0;38;5;9mFailed." + E + "0m\n         " + E +
                  "38;5;1;1mError: " + E + "0m" + E + "38;5;196mbad %s and %d." + E + "38;5;196m." +
                  E + "0m\n");
}

// Another thread reporting all the while must not get a line in after the
// fatal one.
TEST(ReporterDeathTest, FatalMessageIsTheLastLine) {
    auto body = [] {
        std::thread([] {
            for (;;)
                warn("Noise.");
        }).detach();
        // Gives the other thread time to print, as the pattern below needs a warning right before
        // the fatal line.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fatal(ExitStatus::CannotStart, "The end.");
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(4), "WARNING: Noise\\.\nABORTED: The end\\.\n$");
}

}  // namespace
}  // namespace wc
