#include "platform/memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace wc::platform {
namespace {

constexpr int64_t kLeastGrowth = 1 << 20;

// Filled before main runs, read only after.
std::vector<void (*)()>& threadCaches() {
    static std::vector<void (*)()> caches;
    return caches;
}

// The process's resident memory, and how much of it holds no allocation:
// resident memory less the allocator's bytes in use (code, stacks and the
// like count there too, but they stay as they are).
struct Resident {
    int64_t bytes = -1;  // -1 where the system or the allocator cannot tell
    int64_t unused = 0;
};

Resident resident() {
    Resident now;
#ifdef __GLIBC__
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return now;
    long size = 0, pages = 0;
    const bool read = std::fscanf(statm, "%ld %ld", &size, &pages) == 2;
    std::fclose(statm);
    if (!read) return now;
    const struct mallinfo2 info = mallinfo2();
    now.bytes = static_cast<int64_t>(pages) * sysconf(_SC_PAGESIZE);
    now.unused =
        std::max<int64_t>(0, now.bytes - static_cast<int64_t>(info.uordblks + info.hblkhd));
#endif
    return now;
}

}  // namespace

ThreadCache::ThreadCache(void (*empty)()) {
    threadCaches().push_back(empty);
}

void emptyThreadCaches() {
    for (void (*empty)() : threadCaches())
        empty();
}

void releaseFreeMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

ReleaseWatch::ReleaseWatch() {
    released();
}

bool ReleaseWatch::due() {
    const Resident now = resident();
    if (now.bytes < 0) return false;
    // Unused memory taken into use again since: a release would leave less.
    left_ = std::min(left_, now.unused);
    const int64_t grown = now.unused - left_;
    return grown > kLeastGrowth && grown > now.bytes / 16;
}

void ReleaseWatch::released() {
    left_ = resident().unused;
}

}  // namespace wc::platform
