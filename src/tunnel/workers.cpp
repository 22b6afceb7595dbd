#include "tunnel/workers.hpp"

#include <asio/executor_work_guard.hpp>
#include <thread>

namespace wc {

// One thread per event loop, and every operation on a socket, its
// registration included, comes from the thread of its loop: the loop keeps
// its locks only for the tasks that other threads post to it. The sweep's
// timer makes the loop open its event queue, wake-up and timer descriptors
// now: a loop made later, on its first connection, could meet a shortage of
// descriptors that it cannot survive.
Workers::Worker::Worker() : loop(ASIO_CONCURRENCY_HINT_UNSAFE_IO), sweep(loop) {}

Workers::Workers(unsigned count) {
    for (unsigned i = 0; i < (count > 0 ? count : 1); ++i)
        workers_.push_back(std::make_unique<Worker>());
    for (auto& w : workers_) {
        // The threads are never joined: the process ends with _exit while
        // they run.
        std::thread([ctx = &w->loop] {
            auto guard = asio::make_work_guard(*ctx);
            ctx->run();
        }).detach();
    }
}

}  // namespace wc
