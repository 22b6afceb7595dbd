#include "tunnel/workers.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <thread>

namespace wc {

Workers::Workers(unsigned count) {
    for (unsigned i = 0; i < (count > 0 ? count : 1); ++i) {
        // One thread per event loop: the hint lets the loop skip work meant
        // for loops that several threads run.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        // The first timer makes the loop open its event queue, wake-up and
        // timer descriptors now: a loop made later, on its first connection,
        // could meet a shortage of descriptors that it cannot survive.
        asio::steady_timer opener(*contexts_.back());
    }
    for (auto& ctx : contexts_) {
        // The threads are never joined: the process ends with _exit while
        // they run.
        std::thread([ctx = ctx.get()] {
            auto guard = asio::make_work_guard(*ctx);
            ctx->run();
        }).detach();
    }
}

}  // namespace wc
