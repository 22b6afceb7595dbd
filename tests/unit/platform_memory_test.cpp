// Giving memory back after a burst: thread-local caches emptied on their own
// thread, and the allocator's free pages returned once the watch sees them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/memory.hpp"
#include "platform/zero_copy.hpp"

namespace wc {
namespace {

thread_local std::unique_ptr<int> cached;
const platform::ThreadCache cachedInt([] { cached.reset(); });

long residentBytes() {
    long size = 0, pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return -1;
    const int read = std::fscanf(statm, "%ld %ld", &size, &pages);
    std::fclose(statm);
    return read == 2 ? pages * sysconf(_SC_PAGESIZE) : -1;
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
}

TEST(ThreadCaches, EmptiesOnlyTheCallingThreadsOwn) {
    cached = std::make_unique<int>(1);
    std::thread([] {
        cached = std::make_unique<int>(2);
        platform::emptyThreadCaches();
        EXPECT_EQ(cached, nullptr);
    }).join();
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(*cached, 1);
    platform::emptyThreadCaches();
    EXPECT_EQ(cached, nullptr);
}

TEST(ThreadCaches, IdlePipesAreClosed) {
    platform::emptyThreadCaches();
    {
        Result<platform::PipeLease> first = platform::takePipe();
        Result<platform::PipeLease> second = platform::takePipe();
        ASSERT_TRUE(first && second);
    }
    const std::size_t kept = openDescriptors();
    platform::emptyThreadCaches();
    EXPECT_EQ(openDescriptors(), kept - 4);
    // A pipe taken afterwards is a new one, and works.
    Result<platform::PipeLease> again = platform::takePipe();
    ASSERT_TRUE(again);
}

// Freed blocks with a live one between every few: the allocator cannot give
// them back by itself at the top of its heap.
TEST(ReleaseWatch, ReleasesTheFreePagesOfABurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "a sanitizer's allocator keeps freed memory in quarantine, out of glibc's reach";
#endif
    platform::releaseFreeMemory();
    platform::ReleaseWatch watch;
    EXPECT_FALSE(watch.due());
    constexpr std::size_t kBlocks = 8192, kBlockBytes = 8192;
    std::vector<char*> blocks(kBlocks);
    for (char*& block : blocks) {
        block = static_cast<char*>(std::malloc(kBlockBytes));
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < kBlockBytes; i += 512)
            block[i] = 1;
    }
    for (std::size_t i = 0; i < kBlocks; ++i) {
        if (i % 8 != 7) {
            std::free(blocks[i]);
            blocks[i] = nullptr;
        }
    }
    const long heldBefore = residentBytes();
    EXPECT_TRUE(watch.due());
    platform::releaseFreeMemory();
    watch.released();
    // 56 MiB were freed; nearly all of their pages go back.
    EXPECT_LT(residentBytes(), heldBefore - (40L << 20));
    EXPECT_FALSE(watch.due());
    for (char* block : blocks)
        std::free(block);
}

}  // namespace
}  // namespace wc
