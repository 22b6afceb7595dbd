// Runs work on an event loop from another thread and waits for it.
#pragma once

#include <future>
#include <type_traits>

#include "event/loop.hpp"

namespace wc {

// Runs `job` on `loop` and gives back what it returns, once it has run.
// The job goes to the loop whole: what it holds is freed there. From any
// thread but the loop's own, which would wait for itself.
template <class F>
auto callOn(EventLoop& loop, F job) -> decltype(job()) {
    using T = decltype(job());
    std::promise<T> done;
    loop.post([&done, job = std::move(job)]() mutable {
        if constexpr (std::is_void_v<T>) {
            job();
            done.set_value();
        } else {
            done.set_value(job());
        }
    });
    return done.get_future().get();
}

}  // namespace wc
