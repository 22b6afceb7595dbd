#include "tunnel/shortage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace wc {

std::error_code SpareDescriptor::take() {
    if (held()) return {};
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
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
