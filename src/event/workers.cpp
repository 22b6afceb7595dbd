#include "event/workers.hpp"

#include <pthread.h>

#include <thread>

#include "common/output.hpp"

namespace wc {
namespace {

// The workers of this process, for the fork handlers; none in a child.
Workers* gWorkers = nullptr;
thread_local std::size_t tWorkerIndex = static_cast<std::size_t>(-1);

void parkForFork() {
    if (gWorkers) gWorkers->park();
}

void resumeAfterFork() {
    if (gWorkers) gWorkers->resume();
}

void childAfterFork() {
    gWorkers = nullptr;
}

}  // namespace

// One thread per event loop, and every operation on a socket, its
// registration included, comes from the thread of its loop: the loop keeps
// its lock only for the jobs that other threads post to it. Each loop opens
// its epoll set and wake-up descriptor here, at start: a loop made later, on
// its first connection, could meet a shortage of descriptors that it cannot
// survive. A worker's messages never wait for a reader of standard error,
// which would stall every connection of the worker.
Workers::Workers(unsigned count) {
    for (unsigned i = 0; i < (count > 0 ? count : 1); ++i)
        workers_.push_back(std::make_unique<Worker>());
    for (std::size_t i = 0; i < workers_.size(); ++i)
        start(workers_[i]->loop, i);
    gWorkers = this;
    ::pthread_atfork(parkForFork, resumeAfterFork, childAfterFork);
}

void Workers::start(EventLoop& loop, std::size_t index) {
    // The threads are never joined: the process ends with _exit while they
    // run.
    std::thread([&loop, index] {
        tWorkerIndex = index;
        dropMessagesWhenFull();
        loop.run();
    }).detach();
}

EventLoop& Workers::aside() {
    if (!aside_) {
        std::unique_lock<std::mutex> held(parkLock_);
        aside_ = std::make_unique<Worker>();
        start(aside_->loop, workers_.size());
    }
    return aside_->loop;
}

std::size_t Workers::running() {
    return gWorkers ? gWorkers->size() : 0;
}

std::size_t Workers::current() {
    return tWorkerIndex;
}

void Workers::park() {
    std::unique_lock<std::mutex> held(parkLock_);
    parking_ = true;
    std::vector<EventLoop*> loops;
    for (auto& w : workers_)
        loops.push_back(&w->loop);
    if (aside_) loops.push_back(&aside_->loop);
    for (EventLoop* loop : loops) {
        loop->post([this] {
            std::unique_lock<std::mutex> parkedHere(parkLock_);
            ++parked_;
            parkChanged_.notify_all();
            parkChanged_.wait(parkedHere, [this] { return !parking_; });
            --parked_;
            parkChanged_.notify_all();
        });
    }
    parkChanged_.wait(held, [this, n = loops.size()] { return parked_ == n; });
}

void Workers::resume() {
    std::unique_lock<std::mutex> held(parkLock_);
    parking_ = false;
    parkChanged_.notify_all();
    // All gone on, so that the next park counts its own handlers only.
    parkChanged_.wait(held, [this] { return parked_ == 0; });
}

}  // namespace wc
