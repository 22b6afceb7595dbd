#include "launch/handover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "platform/memory_file.hpp"

namespace wc {

std::string tempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

std::string handOverText(const Config& cfg) {
    // A list that is present, even an empty one, is encoded straight from cfg, so no second copy
    // of its secrets is made.
    if (cfg.Tunnels) return encodeConfig(cfg, Form::Internal, " ");
    // Having no tunnel, such a record holds no key or pass phrase, and its
    // copy needs no wiping.
    Config handed = cfg;
    handed.Tunnels.emplace();
    return encodeConfig(handed, Form::Internal, " ");
}

Result<int> sealedMemoryFile(std::string_view data) {
    Result<int> file = platform::createMemoryFile();
    if (!file) return file;
    const int fd = *file;
    auto fail = [fd](const char* op) {
        // The code is saved first because close may overwrite errno.
        int code = errno;
        ::close(fd);
        return *systemError(op, "", code);
    };
    // One write may take only part of the data: if 4096 of 10000 bytes go out, the next round
    // offers the remaining 5904.
    for (std::string_view rest = data; !rest.empty();) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail("write");
        rest.remove_prefix(static_cast<size_t>(written));
    }
    if (::fchmod(fd, 0600) != 0) return fail("fchmod");
    if (Error err = platform::sealMemoryFile(fd)) {
        ::close(fd);
        return *err;
    }
    return fd;
}

Result<int> CreateHandOver(std::string_view data, uid_t uid, gid_t gid) {
    Result<int> probe = sealedMemoryFile("");
    if (!probe) return probe;
    const bool given = ::fchown(*probe, uid, gid) == 0;
    const int code = errno;
    ::close(*probe);
    if (!given) return *systemError("fchown", "", code);
    return sealedMemoryFile(data);
}

Error DeleteTempFiles(const std::string& name) {
    // Descriptors 0 to 2 are not closed here; such names go on to the path checks below.
    if (int fd = descriptorPath(name); fd > 2) {
        ::close(fd);
        return {};
    }
    // Trailing slashes are dropped and one is added, so "/tmp" and "/tmp/" both give the prefix
    // "/tmp/".
    const std::string prefix = std::string(trimRightBytes(tempDir(), "/")) + "/";
    if (name.size() < prefix.size() || !name.starts_with(prefix)) return {};
    std::string_view base = std::string_view(name).substr(prefix.size());
    // With that prefix, "/tmp/wirecloak-a" is removed, while "/tmp/wirecloak-a/b" has a further
    // slash and is left alone without an error.
    if (!base.starts_with("wirecloak-") || base.find('/') != std::string_view::npos) return {};
    if (::unlink(name.c_str()) != 0) return systemError("remove", name, errno);
    return {};
}

}  // namespace wc
