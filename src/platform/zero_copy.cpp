#include "platform/zero_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/memory.hpp"

namespace wc::platform {
namespace {

#ifdef __linux__
// Larger pipes move more bytes per system call on bulk transfers; the pages
// are taken only while bytes sit in the pipe.
constexpr int kPipeBytes = 256 * 1024;
// Idle pipes kept per thread; more than this many directions in flight at once
// on one thread close their pipes when done.
constexpr std::size_t kIdlePipes = 64;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

struct IdlePipe {
    int readEnd;
    int writeEnd;
    std::size_t capacity;
};

struct IdlePipes {
    std::vector<IdlePipe> pipes;
    ~IdlePipes() { close(); }
    void close() {
        for (const IdlePipe& idle : pipes) {
            ::close(idle.readEnd);
            ::close(idle.writeEnd);
        }
        pipes.clear();
        pipes.shrink_to_fit();
    }
};

thread_local IdlePipes idlePipes;
const ThreadCache idlePipesCache([] { idlePipes.close(); });
#endif

}  // namespace

PipeLease::PipeLease(PipeLease&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)),
      writeEnd_(std::exchange(other.writeEnd_, -1)),
      capacity_(other.capacity_),
      pending_(std::exchange(other.pending_, 0)) {}

#ifdef __linux__

Result<PipeLease> takePipe() {
    if (!idlePipes.pipes.empty()) {
        const IdlePipe idle = idlePipes.pipes.back();
        idlePipes.pipes.pop_back();
        return PipeLease(idle.readEnd, idle.writeEnd, idle.capacity);
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return Result<PipeLease>::fail(systemError("pipe", "", errno));
    // A system that refuses the larger size keeps the default one.
    int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    if (capacity <= 0) capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    return PipeLease(fds[0], fds[1], static_cast<std::size_t>(capacity > 0 ? capacity : 4096));
}

PipeLease::~PipeLease() {
    if (readEnd_ < 0) return;
    if (pending_ == 0 && idlePipes.pipes.size() < kIdlePipes) {
        idlePipes.pipes.push_back({readEnd_, writeEnd_, capacity_});
        return;
    }
    ::close(readEnd_);
    ::close(writeEnd_);
}

Moved PipeLease::fill(int from) {
    const Moved in = nonBlocking(
        [&] { return ::splice(from, nullptr, writeEnd_, nullptr, capacity_, kSpliceFlags); });
    pending_ += in.bytes;
    return in;
}

Moved PipeLease::drain(int to) {
    const Moved out = nonBlocking(
        [&] { return ::splice(readEnd_, nullptr, to, nullptr, pending_, kSpliceFlags); });
    pending_ -= out.bytes;
    return out;
}

#else

Result<PipeLease> takePipe() {
    return Result<PipeLease>::fail(systemError("splice", "", ENOSYS));
}

PipeLease::~PipeLease() = default;
Moved PipeLease::fill(int) {
    return {0, std::error_code(ENOSYS, std::system_category())};
}
Moved PipeLease::drain(int) {
    return {0, std::error_code(ENOSYS, std::system_category())};
}

#endif

}  // namespace wc::platform
