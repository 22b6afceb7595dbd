// Watching files for change, by inotify and by polling their status: a
// rename into place, a swapped link on the way and a write in place are
// due, once for a burst; a neighbour's change is not.
#include <poll.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_watch.hpp"

namespace wc {
namespace {

namespace fs = std::filesystem;
using platform::FileWatch;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How many times `watch` comes due within `limit`.
int dueWithin(FileWatch& watch, milliseconds limit) {
    int due = 0;
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
        const auto left = std::chrono::ceil<milliseconds>(end - Clock::now());
        pollfd readable{watch.descriptor(), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(watch.nextLook(left).count()));
        if (watch.due()) ++due;
    }
    return due;
}

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Past the second that settles a change; long before a test would fail.
constexpr milliseconds kSettled{2500};

class FileWatchTest : public ::testing::TestWithParam<FileWatch::Kind> {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("wirecloak-watch-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "..v1");
        write(dir / "..v1" / "tls.crt", "one");
        fs::create_directory_symlink("..v1", dir / "..data");
        fs::create_symlink("..data/tls.crt", dir / "tls.crt");
        write(dir / "plain.crt", "plain");
        write(dir / "neighbour", "n");
        watch.watch({(dir / "tls.crt").string(), (dir / "plain.crt").string()});
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    FileWatch watch{GetParam()};
};

TEST_P(FileWatchTest, RenameIntoPlaceIsDueOnce) {
    write(dir / "plain.crt.new", "renewed");
    fs::rename(dir / "plain.crt.new", dir / "plain.crt");
    EXPECT_EQ(dueWithin(watch, kSettled), 1);
}

TEST_P(FileWatchTest, SwappedLinkOnTheWayIsDue) {
    for (const char* version : {"..v2", "..v3"}) {
        fs::create_directory(dir / version);
        write(dir / version / "tls.crt", version);
        fs::create_directory_symlink(version, dir / "..tmp");
        fs::rename(dir / "..tmp", dir / "..data");
        // The links are followed again: the second swap is seen as well.
        EXPECT_EQ(dueWithin(watch, kSettled), 1) << version;
    }
}

TEST_P(FileWatchTest, BurstOfWritesInPlaceIsDueOnce) {
    for (const char* text : {"a", "bb", "ccc"})
        write(dir / "plain.crt", text);
    EXPECT_EQ(dueWithin(watch, kSettled), 1);
}

TEST_P(FileWatchTest, NeighboursAndNothingWatchedAreNeverDue) {
    write(dir / "neighbour", "changed");
    EXPECT_EQ(dueWithin(watch, kSettled), 0);
    watch.watch({});
    write(dir / "plain.crt", "changed");
    EXPECT_EQ(watch.descriptor(), -1);
    EXPECT_EQ(dueWithin(watch, milliseconds(1500)), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileWatchTest,
                         ::testing::Values(FileWatch::Kind::Notified, FileWatch::Kind::Polled),
                         [](const auto& kind) {
                             return kind.param == FileWatch::Kind::Notified ? "Notified" : "Polled";
                         });

}  // namespace
}  // namespace wc
