// The engine's event loop: one per worker thread, over the system's
// readiness events (platform/poller.hpp: an edge-triggered epoll set on
// Linux).
//
// A socket (`Socket`) is registered once, when it is made, for both
// directions, and stays so until it is closed: waiting costs no system call
// of its own. The loop remembers what each event announced: a socket is
// "ready" in a direction from the event that says so until an operation
// finds it dry (the operation tells the socket, `blocked`), and a wait for a
// ready direction ends at once. Events are delivered by a slot number and a
// generation rather than by address, so an event for a socket closed in the
// meantime (later in the same batch, or while a child process still holds
// the descriptor) finds its slot reused or empty and is dropped.
//
// Besides sockets the loop has timers (`Timer`), work deferred until the
// event at hand is done (`defer`), and jobs that other threads hand it
// (`post`, the only entry from another thread). Everything else belongs to
// the loop's own thread.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/nonblocking.hpp"
#include "platform/poller.hpp"

namespace wc {

class EventLoop;

// Something to run: a function and its argument, so that a wait is recorded
// without an allocation.
struct Wake {
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;

    void operator()() const { fn(arg); }
    explicit operator bool() const { return fn != nullptr; }

    static Wake resume(std::coroutine_handle<> handle) {
        return {[](void* address) { std::coroutine_handle<>::from_address(address).resume(); },
                handle.address()};
    }
};

// A job handed to a loop by any thread; it may hold what can only be moved.
class Job {
  public:
    template <class F>
    Job(F fn) : run_(std::make_unique<Impl<F>>(std::move(fn))) {}  // NOLINT: a job is any callable
    void operator()() { run_->run(); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F fn) : fn(std::move(fn)) {}
        void run() override { fn(); }
        F fn;
    };
    std::unique_ptr<Base> run_;
};

enum class Direction { Read = 0, Write = 1 };

// A non-blocking socket registered with a loop, which it owns. Moved only
// while nothing waits on it; closed when destroyed.
class Socket {
  public:
    Socket() = default;
    // Registers `fd` with `loop`; `ready` says whether each direction counts
    // as ready before the first event: true for a connected socket (an
    // operation finds out), false for one whose connection is under way.
    // Fails with the system's error, `fd` closed.
    static std::error_code open(EventLoop& loop, int fd, bool ready, Socket& out);

    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    ~Socket() { close(); }

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    EventLoop& loop() const { return *loop_; }

    // An operation found the direction dry (EAGAIN): wait for the next edge.
    void blocked(Direction d) { ready_[index(d)] = false; }
    bool ready(Direction d) const { return ready_[index(d)]; }

    // Reads what is ready into `into`. A read that finds nothing marks the
    // direction dry, and so does one that finds less than it could take:
    // a stream's receive queue is then empty, and the next bytes make an
    // edge of their own; but once the peer's end has been announced it may
    // wait behind those bytes without another edge.
    platform::Moved receive(std::span<char> into);
    // Writes as much of `data` as the socket takes now; one that takes
    // nothing marks the direction dry.
    platform::Moved send(std::span<const char> data);

    // Runs `wake` once the direction is ready, the socket is closed or its
    // waits are cancelled; at once (deferred) if it is ready now. One wait
    // per direction.
    void onReady(Direction d, Wake wake);
    // What the last wait in `d` came to: no error, operation_aborted when
    // cancelled, bad_descriptor when the socket was closed.
    std::error_code outcome(Direction d);

    // Awaitable: `co_await socket.wait(Direction::Read)` gives the outcome.
    struct Wait {
        Socket& socket;
        Direction direction;
        bool await_ready() const { return !socket.isOpen() || socket.ready(direction); }
        void await_suspend(std::coroutine_handle<> handle) {
            socket.onReady(direction, Wake::resume(handle));
        }
        std::error_code await_resume() { return socket.outcome(direction); }
    };
    Wait wait(Direction d) { return {*this, d}; }

    // Ends the waits in progress, which give operation_aborted.
    void cancelWaits();
    // Closes the descriptor; the waits in progress end (deferred) with
    // bad_descriptor.
    void close();

  private:
    friend class EventLoop;
    static int index(Direction d) { return static_cast<int>(d); }
    void events(const platform::Poller::Event& event);
    void endWaits(bool aborted);
    // Tells the poller which directions are waited for.
    void interest();

    EventLoop* loop_ = nullptr;
    int fd_ = -1;
    uint32_t slot_ = 0;
    bool ready_[2] = {false, false};
    bool peerEnded_ = false;  // an event announced the peer's end (or a hang-up)
    bool aborted_[2] = {false, false};
    Wake waiting_[2];
};

class EventLoop {
  public:
    using Clock = std::chrono::steady_clock;

    // Opens the poller and its wake-up descriptor; a loop that cannot have
    // them ends the program, as nothing can run without them.
    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs on the calling thread until `stop`.
    void run();
    // From any thread: `run` returns once the jobs posted before are done.
    void stop();
    // The loop whose thread this is; null on other threads.
    static EventLoop* current();

    // On the loop's thread: when the wait for events of the round at hand
    // ended, read once a round (the timers go by it too), so that a handler
    // can time a span in rounds without a clock reading of its own.
    Clock::time_point roundStart() const { return roundStart_; }

    // From any thread: runs `job` on the loop's thread.
    void post(Job job);
    // On the loop's thread: runs `wake` once the work at hand is done.
    void defer(Wake wake) { deferred_.push_back(wake); }
    // The room the socket slots take (the table and the list of its free
    // slots), which the end of a burst of connections gives back.
    std::size_t slotRoom() const { return slots_.capacity() + freeSlots_.capacity(); }

    // Awaitable: goes back to the loop and resumes after the work that is
    // due now.
    struct Yield {
        EventLoop& loop;
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> handle) { loop.defer(Wake::resume(handle)); }
        void await_resume() const {}
    };
    Yield yield() { return {*this}; }

    // A timer of the loop: runs its wake once at the time it is set to,
    // unless cancelled or destroyed first.
    class Timer {
      public:
        explicit Timer(EventLoop& loop) : loop_(loop) {}
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;
        ~Timer() { cancel(); }

        void start(Clock::time_point at, Wake wake);
        void cancel();
        bool armed() const { return armed_; }
        EventLoop& loop() const { return loop_; }

      private:
        friend class EventLoop;
        EventLoop& loop_;
        std::multimap<Clock::time_point, Timer*>::iterator at_;
        Wake wake_;
        bool armed_ = false;
    };

    // Awaitable: resumes after `span` (a timer on the awaiting frame).
    class Sleep {
      public:
        Sleep(EventLoop& loop, Clock::duration span) : timer_(loop), span_(span) {}
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            timer_.start(Clock::now() + span_, Wake::resume(handle));
        }
        void await_resume() const {}

      private:
        Timer timer_;
        Clock::duration span_;
    };
    Sleep sleep(Clock::duration span) { return {*this, span}; }

  private:
    friend class Socket;
    struct Slot {
        Socket* socket = nullptr;
        uint32_t generation = 0;
    };

    std::error_code add(Socket& socket, int fd);
    void remove(Socket& socket);
    void freeSlot(uint32_t slot);
    void dispatch(const platform::Poller::Event& event);
    void runPosted();
    void runDeferred();
    void fireTimers();
    int timeoutMs() const;

    platform::Poller poller_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> freeSlots_;  // a heap, lowest first
    uint32_t generations_ = 0;         // the last generation given to a slot
    std::vector<Wake> deferred_;
    std::vector<Wake> due_;  // the round of deferred wakes being run
    std::multimap<Clock::time_point, Timer*> timers_;
    Clock::time_point roundStart_ = Clock::now();

    std::mutex postLock_;
    std::vector<Job> posted_;  // under postLock_
    std::vector<Job> taken_;   // the posted jobs being run
    std::vector<Job> local_;   // posted from the loop's own thread
    bool stopping_ = false;    // on the loop's thread
};

}  // namespace wc
