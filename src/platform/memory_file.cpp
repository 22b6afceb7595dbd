/*
 * Creates an in-memory file and, once the caller has filled it, freezes its contents. Where memfd
 * sealing exists both steps use it; elsewhere an unlinked shared-memory object takes its place and
 * sealing reports success without doing anything. The caller owns the descriptor.
 */
#include "platform/memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace wc::platform {

#if defined(__linux__) && defined(MFD_ALLOW_SEALING)

Result<int> createMemoryFile() {
    int fd = ::memfd_create("wirecloak-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return *systemError("memfd_create", "", errno);
    return fd;
}

Error sealMemoryFile(int fd) {
    // Writing must be finished by now. F_SEAL_SEAL closes the set of seals itself, so no further
    // seal can be added.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return systemError("fcntl", "", errno);
    }
    return {};
}

#else

Result<int> createMemoryFile() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "/wirecloak-" + std::to_string(rd());
        // O_EXCL refuses a name already taken, and the loop then draws another, up to 100 times.
        int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return *systemError("shm_open", name, errno);
        ::shm_unlink(name.c_str());
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    return *systemError("shm_open", "", EEXIST);
}

Error sealMemoryFile(int) {
    return {};
}

#endif

}  // namespace wc::platform
