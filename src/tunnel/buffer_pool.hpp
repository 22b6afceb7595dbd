// Copy buffers of one size that a thread keeps a few of for reuse, so that a
// busy thread does not allocate one for every chunk it moves. A buffer is
// taken while it holds bytes and given back once it is empty; what a pool
// keeps idle is freed by `empty` (register it as a platform::ThreadCache).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace wc {

// The bulk that a direction through a TLS session moves per chunk: eight
// full records, read from the socket with one call, written with one. Twice
// as many cost no less CPU per byte and hold twice the memory in a relay
// that waits on a slow peer.
constexpr std::size_t kTlsChunkBytes = 128 * 1024;

class BufferPool {
  public:
    // Buffers of `size` bytes, of which the pool keeps `keep` idle ones.
    BufferPool(std::size_t size, std::size_t keep) : size_(size), keep_(keep) {}
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // An idle buffer, or a new one; its bytes are not set.
    std::unique_ptr<char[]> take() {
        if (idle_.empty()) return std::make_unique_for_overwrite<char[]>(size_);
        std::unique_ptr<char[]> buf = std::move(idle_.back());
        idle_.pop_back();
        return buf;
    }
    // Keeps `buf` idle, or frees it when the pool has enough.
    void give(std::unique_ptr<char[]> buf) {
        if (buf && idle_.size() < keep_) idle_.push_back(std::move(buf));
    }
    std::size_t size() const { return size_; }
    // Frees the idle buffers.
    void empty() {
        idle_.clear();
        idle_.shrink_to_fit();
    }

  private:
    std::size_t size_;
    std::size_t keep_;
    std::vector<std::unique_ptr<char[]>> idle_;
};

}  // namespace wc
