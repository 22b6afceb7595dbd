// The worker threads of the tunnel service: one event loop per thread. A
// connection and its relay live on one worker from accept to close, so the
// relay path takes no lock.
#pragma once

#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <vector>

namespace wc {

// Completion of a task that has no failure of its own to give: an exception
// escaping it is a fault of the program, which it ends.
inline void rethrowFailure(const std::exception_ptr& failure) {
    if (failure) std::rethrow_exception(failure);
}

class Workers {
  public:
    // Starts `count` threads (at least one), each running its own event loop
    // for the life of the process.
    explicit Workers(unsigned count);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::size_t size() const { return contexts_.size(); }
    // The event loop of worker `index`, counted round the workers: index after
    // index gives each worker in turn.
    asio::io_context& loop(std::size_t index) { return *contexts_[index % contexts_.size()]; }

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
};

}  // namespace wc
