// Watching files for change: a file replaced by a rename into place, or
// reached through a symbolic link that now leads elsewhere, counts as
// changed as much as one written in place. On Linux inotify tells, on the
// directories that hold each name and each link on its way (an inode
// watched itself would be lost at the first rename); elsewhere the files'
// status is compared every second.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wc::platform {

class FileWatch {
  public:
    enum class Kind { Notified, Polled };
    // Notified where the system can, else Polled.
    explicit FileWatch(Kind kind = Kind::Notified) : kind_(kind) {}
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Watches `files` (absolute names) from now on, in place of what it
    // watched before; none: nothing is ever due.
    void watch(std::vector<std::string> files);

    // A descriptor that becomes readable when a change may have come, or -1.
    int descriptor() const { return files_.empty() ? -1 : fd_; }

    // How long a caller that would otherwise wait `otherwise` (negative:
    // without end) may wait for descriptor() before it asks due() again.
    std::chrono::milliseconds nextLook(std::chrono::milliseconds otherwise) const;

    // Takes in what has come, without waiting: whether the changes seen
    // have settled, a second having passed since the last of them (at most
    // five since the first), so that a burst of changes is due once.
    bool due();

  private:
    void arm();
    void follow(const std::string& path, int hops);
    bool notified();
    bool polled();

    Kind kind_;
    int fd_ = -1;  // inotify's, from the first file watched
    std::vector<std::string> files_;
    std::map<int, std::set<std::string>> names_;  // by inotify watch: the names that matter
    std::vector<std::string> stamps_;             // polled: what stat(2) said of each file
    std::chrono::steady_clock::time_point nextPoll_{};
    std::optional<std::chrono::steady_clock::time_point> first_, last_;
};

}  // namespace wc::platform
