#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace wc {

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return *systemError("open", path, errno);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return *systemError("read", path, code);
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

Result<std::string> readFileNotDir(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return *systemError("stat", path, errno);
    if (S_ISDIR(st.st_mode))
        return ErrorInfo{path + " isn't a file"};
    return readWholeFile(path);
}

}  // namespace wc
