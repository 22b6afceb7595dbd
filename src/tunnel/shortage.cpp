#include "tunnel/shortage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace wc {
namespace {

// The descriptor that spares are copies of, opened once for the life of the
// process: a copy costs a third of an open, which looks up its path. -1 with
// errno set while it cannot be had.
int spareSource() {
    static std::atomic<int> source{-1};
    int fd = source.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int first = -1;
    if (source.compare_exchange_strong(first, fd, std::memory_order_acq_rel)) return fd;
    ::close(fd);
    return first;
}

}  // namespace

std::error_code SpareDescriptor::take() {
    if (held()) return {};
    const int source = spareSource();
    fd_ = source < 0 ? -1 : ::fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return {errno, std::system_category()};
    return {};
}

void SpareDescriptor::release() {
    if (held()) ::close(std::exchange(fd_, -1));
}

bool isShortage(const Error& err) {
    return err && (err->code == EMFILE || err->code == ENFILE);
}

bool OncePerSecond::admit() {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t next = next_.load(std::memory_order_relaxed);
    while (now >= next) {
        if (next_.compare_exchange_weak(next, now + int64_t{1'000'000'000},
                                        std::memory_order_relaxed))
            return true;
    }
    return false;
}

}  // namespace wc
