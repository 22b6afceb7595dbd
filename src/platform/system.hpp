// Process-wide facilities wirecloak needs from the operating system: the
// number of CPUs it may run on, the descriptor limit, core dumps, broken-pipe
// signals, the termination signals, inherited descriptors and the name `ps`
// shows.
#pragma once

#include <chrono>
#include <csignal>
#include <span>
#include <string_view>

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

// After a switch of user ID that kept the capabilities (systemd's
// SecureBits=no-setuid-fixup): keeps only the ambient ones, which an exec
// under the new ID would have left.
Error keepOnlyAmbientCapabilities();

// Makes a write to a closed connection fail with EPIPE instead of raising
// SIGPIPE, for the whole process.
void ignoreBrokenPipe();

// SIGINT, SIGTERM and SIGQUIT. Blocking them in the calling thread before any
// other thread starts makes every thread inherit the mask, so the signals
// stay pending until `waitSignal` takes one.
sigset_t terminationSignals();
void blockSignals(const sigset_t& set);

// Blocks `set` in the calling thread while it lives; the mask it found comes
// back at its end, or earlier with `restore` (in a forked child, say).
class BlockedSignals {
  public:
    explicit BlockedSignals(const sigset_t& set);
    ~BlockedSignals();
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;
    void restore() const;

  private:
    sigset_t before_;
};

// The termination signals and SIGHUP: what the process that runs the tunnels
// takes itself (SIGHUP reloads).
sigset_t serviceSignals();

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
// which it takes. With a `limit` that is not negative, it gives up after that
// long with neither (ready -1, signal 0).
Awoken waitReadableOrSignal(std::span<const int> fds, const sigset_t& set,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(-1));

// Closes every descriptor above standard error but those in `keep`.
// Async-signal-safe: a child between fork and exec may call it.
void closeDescriptorsExcept(std::span<const int> keep);

// Remembers where the command line lies, for nameProcess; main calls it
// first, with its own arguments.
void rememberCommandLine(int argc, char** argv);

// Names the calling process: `name` (at most 15 bytes are kept) as its
// process name, and the command line that `ps` shows becomes the first
// argument followed by `title`. The command line keeps its length: what
// does not fit is cut.
void nameProcess(const char* name, std::string_view title);

}  // namespace wc::platform
