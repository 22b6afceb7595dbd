/*
 * Checks command-line parsing and the version line by comparing exact text and option values. The
 * parser tests go through one helper that fixes the program name, so usage text, error output and
 * short help can share a single expected listing. The build number tests first pin down the number
 * conversion, then feed revision keywords into state kept between calls and read the result back
 * through the version line.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include "cli/version.hpp"

namespace wc {
namespace {

// Expected byte for byte, and also the tail of each error message below. The order is by character
// code, so "show-pid" precedes "showcfg" because '-' sorts before 'c'.
const std::string kListing =
    "Usage of prog:\n"
    "  -config string\n    \tSpecify a configuration file.\n"
    "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
    "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
    "  -help\n    \tDisplay the usage.\n"
    "  -mono\n    \tDisable to colorize the output.\n"
    "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
    "  -show-pid\n    \tShow process ID.\n"
    "  -showcfg\n    \tShow current configuration.\n"
    "  -version\n    \tDisplay version information.\n";

ParseOutcome parse(std::vector<std::string> args) {
    return parseOptions("prog", args);
}

TEST(OptionParser, ListingIsSortedByName) {
    EXPECT_EQ(optionListing("prog"), kListing);
}

// Parsing ends without an error at the first word that is no option, at "-" and at "--". The
// "--version" placed behind such a word proves it, since version must stay false.
TEST(OptionParser, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        bool mono, version;
        std::string config;
    } cases[] = {
        {{"-mono"}, true, false, ""},
        {{"--mono"}, true, false, ""},
        {{"--mono=false"}, false, false, ""},
        {{"--mono=True", "--mono=F"}, false, false, ""},      // the last occurrence wins
        {{"--mono", "false", "--version"}, true, false, ""},  // "false" ends the parsing
        {{"word", "--version"}, false, false, ""},
        {{"-", "--version"}, false, false, ""},
        {{"--", "--version"}, false, false, ""},
        {{"--config=/a.json"}, false, false, "/a.json"},
        {{"-config", "b.json", "--version"}, false, true, "b.json"},
        {{"--config", "--mono"}, false, false, "--mono"},  // a text option takes the next word
        {{"--config=x", "--config="}, false, false, ""},
    };
    for (const Case& c : cases) {
        ParseOutcome out = parse(c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_FALSE(out.exit);
        EXPECT_EQ(out.options.mono, c.mono);
        EXPECT_EQ(out.options.version, c.version);
        EXPECT_EQ(out.options.config, c.config);
    }
}

// Messages name a known or unknown option with one dash however it was typed, while a syntax error
// quotes the word unchanged.
TEST(OptionParser, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--nope"}, "flag provided but not defined: -nope"},
        {{"-nope=1"}, "flag provided but not defined: -nope"},
        {{"---mono"}, "bad flag syntax: ---mono"},
        {{"--=mono"}, "bad flag syntax: --=mono"},
        {{"--config"}, "flag needs an argument: -config"},
        {{"--mono=yes"}, "invalid boolean value \"yes\" for -mono: parse error"},
        {{"--daemon=tRUE"}, "invalid boolean value \"tRUE\" for -daemon: parse error"},
        {{"--mono="}, "invalid boolean value \"\" for -mono: parse error"},
    };
    for (const Case& c : cases) {
        ParseOutcome out = parse(c.args);
        EXPECT_TRUE(out.exit);
        EXPECT_EQ(out.status, 2);
        EXPECT_EQ(out.diagnostics, c.message + "\n" + kListing);
    }
}

TEST(OptionParser, ShortHelpPrintsListingAndSucceeds) {
    for (const char* arg : {"-h", "--h"}) {
        // The unknown "--nope" would give status 2 if it were reached, so status 0 shows that
        // parsing stops at the short help.
        ParseOutcome out = parse({"--mono", arg, "--nope"});
        EXPECT_TRUE(out.exit);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.diagnostics, kListing);
    }
    // The long form is an ordinary declared option: it only sets its flag.
    EXPECT_TRUE(parse({"-help"}).options.help);
}

// The second argument comes back for text that is not entirely a number or does not fit an int:
// 2147483648 is one too large, while -2147483648 just fits.
TEST(BuildNumber, ReadsDecimalsOnly) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"6137", 6137}, {"+12", 12}, {"-5", -5},
                 {"", 0},        {"12a", 0},  {"2147483648", 0},
                 {" 1", 0},      {"+-1", 0},  {"-2147483648", -2147483648}};
    for (const Case& c : cases)
        EXPECT_EQ(AtoiDef(c.text, 0), c.value) << c.text;
}

TEST(BuildNumber, FoldsTheLargestKeyword) {
    // Had this 9999 counted, it would exceed the 6137 expected below.
    GetBuild("no colon 9999");
    GetBuild("$Rev: 12x $");
    GetBuild("$Rev:  $");
    GetBuild(kMainRevision);
    for (std::string_view k : kUnitRevisions)
        GetBuild(k);
    // Read only after every keyword has been folded in, because the calls above build up the
    // value.
    EXPECT_EQ(buildNumber(), 6137);
    EXPECT_EQ(versionLine(true), "\nWireCloak (version 1.1, build 6137)\n");
    EXPECT_EQ(versionLine(false),
              "\n\033[38;5;13;1mWireCloak \033[0m(version \033[38;5;27m1.1\033[0m, build "
              "\033[38;5;33m6137\033[0m)\n");
}

}  // namespace
}  // namespace wc
