// Host name lookups off the event loops: a small pool of threads that call
// the system's resolver (getaddrinfo, which blocks) and post each answer back
// to the loop that asked, so that lookups run side by side and no loop ever
// waits for one.
//
// Lookups of the same name that overlap share one call: a slow name then
// holds one thread however many dials wait for it, and the other names keep
// the rest of the pool. There is no cache: the resolver does not tell how
// long an answer holds.
//
// A fork(2) made by any thread finds no lookup under way: the pool lets the
// calls in progress end and starts none until the fork is made
// (pthread_atfork), so the child finds no lock of the resolver (or the
// name service switch) held by a thread it lacks.
#pragma once

#include <netdb.h>

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "event/loop.hpp"
#include "event/task.hpp"
#include "platform/socket.hpp"

namespace wc {

// The resolver's failures (getaddrinfo's EAI_ values), worded as the
// engine has always worded them ("Host not found (authoritative)").
const std::error_category& lookupCategory();
// A failure of the resolver; one that the system explains (EAI_SYSTEM,
// EAI_MEMORY) is the system's error.
std::error_code lookupError(int eai);
// No address for the name.
inline std::error_code hostNotFound() {
    return {EAI_NONAME, lookupCategory()};
}

struct LookupAnswer {
    std::vector<platform::SocketAddress> addresses;  // port 0; none on failure
    std::error_code error;
};

// Looks `host` up, blocking: its TCP addresses in the resolver's order,
// `passive` when they are to be listened on.
using Resolve = std::function<LookupAnswer(const std::string& host, bool passive)>;
LookupAnswer systemResolve(const std::string& host, bool passive);

class LookupPool {
  public:
    // At most `threads` calls of `resolve` at once; the threads start as
    // lookups come.
    explicit LookupPool(std::size_t threads, Resolve resolve = systemResolve);
    LookupPool(const LookupPool&) = delete;
    LookupPool& operator=(const LookupPool&) = delete;
    // Waits for its threads to end, once no lookup is left.
    ~LookupPool();

    // The pool of the process: four threads, enough for a few slow names
    // at once (one each) beside the fast ones, and few enough that a burst
    // of names does not storm the resolver.
    static LookupPool& shared();

    // Awaitable: the answer for `host`, resumed on the awaiting task's loop.
    class Lookup {
      public:
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> awaiting);
        LookupAnswer await_resume() { return std::move(answer_); }

      private:
        friend class LookupPool;
        Lookup(LookupPool& pool, std::string host, bool passive)
            : pool_(pool), host_(std::move(host)), passive_(passive) {}

        LookupPool& pool_;
        std::string host_;
        bool passive_;
        EventLoop* loop_ = nullptr;
        std::coroutine_handle<> awaiting_;
        LookupAnswer answer_;
    };
    // On a loop's thread; the awaiting task must not end before the answer.
    Lookup lookUp(std::string host, bool passive) { return {*this, std::move(host), passive}; }

    // Lets the calls in progress end and keeps the pool from starting
    // another until resume (the fork handlers).
    void park();
    void resume();
    // In a fork's child, which has none of the pool's threads: the pool
    // starts afresh, its lock made anew (a thread that is gone may have
    // held it), the parent's lookups forgotten.
    void forget();

  private:
    using Key = std::pair<std::string, bool>;  // host, passive

    void ask(Lookup& lookup);
    void serve();

    const std::size_t limit_;
    const Resolve resolve_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<Key, std::vector<Lookup*>> waiting_;  // under lock_
    std::deque<Key> queued_;                       // asked, not yet taken by a thread
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t busy_ = 0;  // calls of resolve_ in progress
    bool parked_ = false;
    bool closing_ = false;
};

}  // namespace wc
