/*
 * Checks the steps around starting a program in a new process: clearing up hand-over files,
 * passing text in a sealed in-memory file, looking up accounts and reporting a failed start. The
 * temporary-directory tests share a fixture that gives each of them a fresh directory and names it
 * in TMPDIR; the rest need no set-up. Error texts are compared in full, so rewording one breaks
 * its test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "launch/account.hpp"
#include "launch/handover.hpp"
#include "launch/procattr.hpp"

namespace wc {
namespace {

namespace fs = std::filesystem;

class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the unique ending into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/wclaunch-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // TMPDIR ends in two slashes while touch joins names with one, so the removals succeed
        // only if the directory comparison does not depend on trailing slashes.
        setenv("TMPDIR", (dir_ + "//").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }
    std::string touch(const std::string& name) {
        std::string path = dir_ + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
        return path;
    }
    std::string dir_;
};

TEST_F(TempDirTest, RemovesOnlyOurFilesDirectlyInTheTemporaryDirectory) {
    struct Case {
        std::string name;
        bool removed;
    } cases[] = {
        {"wirecloak-123", true},    {"wirecloak-", true},    {"config.json", false},
        {"sub/wirecloak-1", false}, {"xwirecloak-1", false},
    };
    for (const Case& c : cases) {
        const std::string path = touch(c.name);
        // Leaving a file alone is no error either, so only its presence afterwards tells the two
        // outcomes apart.
        EXPECT_FALSE(DeleteTempFiles(path)) << c.name;
        EXPECT_EQ(!fs::exists(path), c.removed) << c.name;
    }
    // A name outside the directory is left alone even with TMPDIR=/.
    setenv("TMPDIR", "/", 1);
    const std::string outside = touch("wirecloak-9");
    EXPECT_FALSE(DeleteTempFiles(outside));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(TempDirTest, MissingHandOverFileGivesTheRemovalError) {
    const std::string gone = dir_ + "/wirecloak-77";
    // The name has the right prefix and directory, so the removal is really tried and its failure
    // is returned.
    Error err = DeleteTempFiles(gone);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "remove " + gone + ": no such file or directory");
}

TEST(HandOver, InMemoryFileIsPrivateSealedAndReadableByDescriptorName) {
    Result<int> fd = CreateHandOver("{\"user\": \"a\"}", ::getuid(), ::getgid());
    ASSERT_TRUE(fd) << fd.error()->text;
    struct stat st {};
    ASSERT_EQ(::fstat(*fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_LT(::write(*fd, "x", 1), 0);  // sealed against changes
    Result<std::string> text = readFileNotDir("/dev/fd/" + std::to_string(*fd));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"user\": \"a\"}");
    EXPECT_FALSE(DeleteTempFiles("/dev/fd/" + std::to_string(*fd)));
    EXPECT_LT(::fcntl(*fd, F_GETFD), 0);  // the removal step closed it
}

TEST(Accounts, UnknownNamesGiveTheirTexts) {
    EXPECT_EQ(GetUserIds("no-such-user-wc", "").error()->text,
              "user: unknown user no-such-user-wc");
    EXPECT_EQ(GetUserIds("root", "no-such-group-wc").error()->text,
              "group: unknown group no-such-group-wc");
    Result<UserIds> root = GetUserIds("root", "");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->uid, 0u);
    EXPECT_EQ(root->gid, 0u);
}

TEST(DaemonStart, FailureInsideTheNewProcessComesBack) {
    ProcAttr attr{::getuid(), ::getgid(), false, {}};
    pid_t told = 0;
    // The path does not exist, so the start fails only after the process id has been handed to the
    // callback, and the reason still arrives as this result.
    Result<pid_t> pid = startProcess("/nonexistent/wirecloak", {"/nonexistent/wirecloak"}, 0, 0,
                                     attr, [&told](pid_t started) { told = started; });
    ASSERT_FALSE(pid);
    EXPECT_GT(told, 0);  // told before the program could run
    EXPECT_EQ(pid.error()->text, "fork/exec /nonexistent/wirecloak: no such file or directory");
}

}  // namespace
}  // namespace wc
