#include "tunnel/workers.hpp"

#include <asio/executor_work_guard.hpp>
#include <thread>

namespace wc {

Workers::Workers(unsigned count) {
    for (unsigned i = 0; i < (count > 0 ? count : 1); ++i) {
        // One thread per event loop: the hint lets the loop skip work meant
        // for loops that several threads run.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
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
