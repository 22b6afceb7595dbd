// The worker threads of the tunnel service: one event loop per thread, with
// the sweep of its time limits (Sweep::current on the thread). A connection and its relay live on
// one worker from accept to close, so the relay path takes no lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "event/loop.hpp"

namespace wc {

// While the workers run, a fork(2) made by a thread other than theirs finds
// every worker parked between two handlers (pthread_atfork): the child,
// which has the forking thread alone, then finds no lock held by a thread it
// lacks (the allocator's, the library's, the message lock), and may read and
// load a configuration as a process of its own would.
class Workers {
  public:
    // Starts `count` threads (at least one), each running its own event loop
    // for the life of the process. One set of workers per process.
    explicit Workers(unsigned count);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::size_t size() const { return workers_.size(); }
    // For state kept per worker without a lock: the number of workers the
    // process runs (0 before they start, and in a forked child), and the
    // calling thread's place among them (size() or more on any other thread).
    static std::size_t running();
    static std::size_t current();
    // The event loop of worker `index`, counted round the workers: index after
    // index gives each worker in turn.
    EventLoop& loop(std::size_t index) { return worker(index).loop; }

    // The loop of one more thread, beside the workers, for work that must
    // never hold up a connection nor be held up by one: started on the first
    // call, never counted among the workers (current() there is size()),
    // parked with them. Called on the thread that made the workers.
    EventLoop& aside();

    // Waits until every worker is parked between two handlers, and keeps
    // them there until resume().
    void park();
    void resume();

  private:
    struct Worker {
        EventLoop loop;
    };
    Worker& worker(std::size_t index) { return *workers_[index % workers_.size()]; }

    static void start(EventLoop& loop, std::size_t index);

    std::vector<std::unique_ptr<Worker>> workers_;
    std::unique_ptr<Worker> aside_;
    std::mutex parkLock_;
    std::condition_variable parkChanged_;
    std::size_t parked_ = 0;  // workers waiting in their parking handler
    bool parking_ = false;
};

}  // namespace wc
