// Process-wide facilities the tunnel service needs from the operating system:
// the number of CPUs it may run on, the descriptor limit, core dumps,
// broken-pipe signals and the termination signals.
#pragma once

#include <chrono>
#include <csignal>
#include <span>

#include "common/error.hpp"

namespace wc::platform {

// The number of CPUs this process may be scheduled on (its affinity mask where
// the system has one), at least 1.
unsigned usableCpuCount();

// Raises the soft limit on open descriptors to the hard limit.
Error raiseDescriptorLimit();

// Keeps the process's memory, keys and pass phrases included, out of core
// files and away from debuggers of the same user: the core size limit
// becomes 0 (soft and hard) and, where the system has it, the process is
// marked not dumpable.
Error disableCoreDumps();

// Makes a write to a closed connection fail with EPIPE instead of raising
// SIGPIPE, for the whole process.
void ignoreBrokenPipe();

// SIGINT, SIGTERM and SIGQUIT. Blocking them in the calling thread before any
// other thread starts makes every thread inherit the mask, so the signals
// stay pending until `waitSignal` takes one.
sigset_t terminationSignals();
void blockSignals(const sigset_t& set);

// Waits at most `limit` for the first of the blocked signals in `set`: its
// number, or 0 when the time ran out first. Where the system cannot bound
// the wait, it waits for the signal.
int waitSignalFor(const sigset_t& set, std::chrono::milliseconds limit);

// What waitReadableOrSignal came to: the position of a descriptor, or a
// signal's number.
struct Awoken {
    int ready = -1;
    int signal = 0;
};

// Waits until one of `fds` is readable or its other end has gone (-1 entries
// are passed over), or until one of the blocked signals in `set` arrives,
// which it takes.
Awoken waitReadableOrSignal(std::span<const int> fds, const sigset_t& set);

}  // namespace wc::platform
