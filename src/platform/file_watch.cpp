/*
 * Turns changes to a list of files into one delayed answer. due() takes in what is new through
 * notified() or polled(), notes when the first and last change of a burst came, and gives true
 * once the burst has settled. arm() builds the state those two compare against, inotify watches
 * with the names that matter or one stamp per file, and runs again after a change because the
 * links may then lead through other directories. A caller sleeps on descriptor() for at most
 * nextLook(), then asks due() again.
 */
#include "platform/file_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/path.hpp"

namespace wc::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSettle{1000};
constexpr milliseconds kLongestBurst{5000};
constexpr milliseconds kPollEvery{1000};
// As the system gives up on a chain of links.
constexpr int kMaxLinks = 40;

#ifdef __linux__
// What replaces or rewrites a name; reading one (as a reload does) is not.
constexpr uint32_t kChanges =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR;
#endif

// Rounds up, so that a caller sleeping this long does not wake just short of `when` and find
// nothing due: 0.3 ms left gives 1 ms. A moment already past gives 0, since a negative wait would
// mean one without end.
milliseconds until(Clock::time_point when) {
    const auto left = std::chrono::ceil<milliseconds>(when - Clock::now());
    return std::max(left, milliseconds(0));
}

// What stat(2) says of a file through its links that a change alters;
// empty for a missing file.
std::string stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    std::string stamp;
    // Device and inode give away a file replaced by a rename even if size and times match; the
    // ctime gives away a rewrite whose mtime was set back.
    for (const long long part :
         {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
          static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
          static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
          static_cast<long long>(st.st_ctim.tv_nsec)})
        stamp += std::to_string(part) + ' ';
    return stamp;
}

}  // namespace

FileWatch::~FileWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void FileWatch::watch(std::vector<std::string> files) {
    files_ = std::move(files);
    arm();
}

void FileWatch::arm() {
#ifdef __linux__
    if (kind_ == Kind::Notified && fd_ < 0 && !files_.empty()) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // No inotify instance can be had: this object polls from here on, as nothing sets the kind
        // back.
        if (fd_ < 0) kind_ = Kind::Polled;
    }
#else
    kind_ = Kind::Polled;
#endif
    if (kind_ == Kind::Polled) {
        stamps_.clear();
        for (const std::string& file : files_)
            stamps_.push_back(stampOf(file));
        nextPoll_ = Clock::now() + kPollEvery;
        return;
    }
#ifdef __linux__
    for (const auto& [wd, names] : names_)
        ::inotify_rm_watch(fd_, wd);
    names_.clear();
    for (const std::string& file : files_)
        follow(cleanPath(file), 0);
#endif
}

// Watches the directory of `path`'s last name, and of every link on its way,
// following the links, so that a link that comes to lead elsewhere is seen.
void FileWatch::follow(const std::string& path, int hops) {
#ifdef __linux__
    std::string dir = "/";
    // With /etc/app a link to /srv/v2, the path /etc/app/conf watches /etc for "app", then starts
    // over with /srv/v2/conf, which watches /srv/v2 for "conf".
    for (std::size_t pos = 1; pos < path.size();) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        const std::string name = path.substr(pos, end - pos);
        const std::string here = joinPath(dir, name);
        const bool last = end == path.size();
        char target[PATH_MAX];
        const ssize_t got = ::readlink(here.c_str(), target, sizeof target);
        if (last || got > 0) {
            const int wd = ::inotify_add_watch(fd_, dir.c_str(), kChanges);
            // inotify gives the same number for a directory already watched, so files that share
            // one gather their names in one set.
            if (wd >= 0) names_[wd].insert(name);
        }
        // The hop limit ends the recursion when links lead round in a circle.
        if (got > 0 && hops < kMaxLinks) {
            const std::string to(target, static_cast<std::size_t>(got));
            const std::string rest = last ? "" : path.substr(end + 1);
            follow(joinPath(to.front() == '/' ? to : joinPath(dir, to), rest), hops + 1);
            return;
        }
        dir = here;
        pos = end + 1;
    }
#else
    (void)path;
    (void)hops;
#endif
}

bool FileWatch::notified() {
    bool changed = false;
#ifdef __linux__
    alignas(inotify_event) char buffer[16384];
    ssize_t got;
    // Reads until the queue is empty, before arm() replaces the names that the queued events are
    // looked up in.
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            at += static_cast<ssize_t>(sizeof event + event.len);
            // Events were lost and any of them may have named a watched file. This one carries no
            // name, so the test below would pass over it.
            if (event.mask & IN_Q_OVERFLOW) changed = true;
            const auto watched = names_.find(event.wd);
            if (event.len > 0 && watched != names_.end() && watched->second.count(name) != 0)
                changed = true;
        }
    }
    // A link may lead elsewhere now, a directory may have come back.
    if (changed) arm();
#endif
    return changed;
}

bool FileWatch::polled() {
    if (Clock::now() < nextPoll_) return false;
    // arm() refills the stamps in the order of the same files and sets the next poll, so the two
    // lists compare place by place.
    std::vector<std::string> before = std::move(stamps_);
    arm();
    return before != stamps_;
}

milliseconds FileWatch::nextLook(milliseconds otherwise) const {
    std::optional<milliseconds> look;
    if (otherwise.count() >= 0) look = otherwise;
    const auto sooner = [&look](milliseconds limit) {
        look = look ? std::min(*look, limit) : limit;
    };
    // first_ and last_ are set and cleared together, so testing one is enough. With a change every
    // 0.5 s from 0 s on, the settling time keeps moving, and the burst is due at 5 s.
    if (last_) sooner(until(std::min(*last_ + kSettle, *first_ + kLongestBurst)));
    if (kind_ == Kind::Polled && !files_.empty()) sooner(until(nextPoll_));
    return look.value_or(milliseconds(-1));
}

bool FileWatch::due() {
    if (files_.empty()) return false;
    if (kind_ == Kind::Notified ? notified() : polled()) {
        last_ = Clock::now();
        if (!first_) first_ = last_;
    }
    if (!last_ || Clock::now() < std::min(*last_ + kSettle, *first_ + kLongestBurst)) return false;
    first_.reset();
    last_.reset();
    return true;
}

}  // namespace wc::platform
