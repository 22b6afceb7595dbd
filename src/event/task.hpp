// Tasks: the coroutines of the engine's connection and listener work.
//
// A Task starts at once, when it is called, and runs until it first waits
// for something that is not there yet (a socket's readiness, a timer, another
// task); then its caller, which awaits it, waits with it. A task that ends
// without waiting gives its result to its caller without a suspension, so a
// loop of operations that find their bytes ready costs no trip through the
// event loop and no stack: the stack grows only with the chain of tasks
// awaiting one another, never with the number of steps taken.
//
// `spawn` lets a task go on by itself: it is freed when it ends. Everything
// a task waits for resumes it on the thread of its own event loop, so a task
// never moves between threads. An exception that escapes a task is a fault
// of the program, which it ends.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace wc {

namespace task_detail {

struct PromiseBase {
    std::coroutine_handle<> continuation;  // the awaiting task, once it waits
    bool detached = false;                 // spawned: nobody awaits it

    std::suspend_never initial_suspend() noexcept { return {}; }

    struct Final {
        bool await_ready() noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) noexcept {
            PromiseBase& promise = done.promise();
            if (promise.detached) {
                done.destroy();
                return std::noop_coroutine();
            }
            // Ended before anyone waited: the caller finds it done.
            if (!promise.continuation) return std::noop_coroutine();
            return promise.continuation;
        }
        void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    void return_value(T result) { value.emplace(std::move(result)); }
    T take() { return std::move(*value); }
};

template <>
struct Promise<void> : PromiseBase {
    void return_void() {}
    void take() {}
};

}  // namespace task_detail

template <class T = void>
class [[nodiscard]] Task {
  public:
    struct promise_type : task_detail::Promise<T> {
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return handle_.done(); }
    void await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
    }
    T await_resume() { return handle_.promise().take(); }

  private:
    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    friend void spawn(Task<void> task);

    std::coroutine_handle<promise_type> handle_;
};

// Lets a task that has started go on by itself; it is freed when it ends.
inline void spawn(Task<void> task) {
    auto handle = std::exchange(task.handle_, nullptr);
    if (handle.done()) {
        handle.destroy();
        return;
    }
    handle.promise().detached = true;
}

}  // namespace wc
