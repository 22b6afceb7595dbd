// The number of client connections open at once, for the status line the
// service manager shows: each connection holds a place from its accept until
// its relay has let go of both its ends. Places are taken and given back on
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace wc {

class ConnectionCount {
  public:
    // One connection's place, given back when it is destroyed; an empty one
    // holds none.
    class Place {
      public:
        Place() = default;
        Place(Place&& other) noexcept : open_(std::exchange(other.open_, nullptr)) {}
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        ~Place() {
            if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
        }

      private:
        friend class ConnectionCount;
        explicit Place(std::atomic<int64_t>* open) : open_(open) {}
        std::atomic<int64_t>* open_ = nullptr;
    };

    Place take() {
        open_.fetch_add(1, std::memory_order_relaxed);
        return Place(&open_);
    }
    int64_t open() const { return open_.load(std::memory_order_relaxed); }

  private:
    std::atomic<int64_t> open_{0};
};

}  // namespace wc
