#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "common/secret.hpp"

namespace wc {
namespace {

// Reads from fd until its end; from `offset` on with pread when it is not
// negative, else from the current position. The file may hold keys and pass
// phrases, so every copy of its bytes but the result is wiped.
Result<std::string> readDescriptor(int fd, const std::string& path, off_t offset) {
    std::string data;
    char chunk[65536];
    int failure = 0;  // errno of a failed read
    for (;;) {
        const ssize_t got =
            offset < 0 ? ::read(fd, chunk, sizeof chunk) : ::pread(fd, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failure = errno;
        if (got <= 0) break;
        appendWiped(data, std::string_view(chunk, static_cast<size_t>(got)));
        if (offset >= 0) offset += got;
    }
    wipe(chunk, sizeof chunk);
    if (failure != 0) {
        wipe(data);
        return *systemError("read", path, failure);
    }
    return data;
}

}  // namespace

int descriptorPath(const std::string& path) {
    constexpr std::string_view kPrefix = "/dev/fd/";
    if (!path.starts_with(kPrefix) || path.size() == kPrefix.size()) return -1;
    int fd = 0;
    for (char c : path.substr(kPrefix.size())) {
        if (c < '0' || c > '9' || fd > 100000) return -1;
        fd = fd * 10 + (c - '0');
    }
    return fd;
}

Result<std::string> readWholeFile(const std::string& path) {
    // A NUL byte would silently cut the name short for the system.
    if (path.find('\0') != std::string::npos) return *systemError("open", path, EINVAL);
    if (int fd = descriptorPath(path); fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return *systemError("stat", path, errno);
        // A regular (or in-memory) file is read from its start, a pipe as it comes.
        return readDescriptor(fd, path, S_ISREG(st.st_mode) ? 0 : -1);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return *systemError("open", path, errno);
    Result<std::string> data = readDescriptor(fd, path, -1);
    ::close(fd);
    return data;
}

Result<std::string> readFileNotDir(const std::string& path) {
    if (path.find('\0') != std::string::npos) return *systemError("stat", path, EINVAL);
    struct stat st {};
    const int fd = descriptorPath(path);
    if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(path.c_str(), &st)) != 0) {
        return *systemError("stat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) return ErrorInfo{path + " isn't a file"};
    return readWholeFile(path);
}

}  // namespace wc
