/*
 * Wraps the process-wide system calls for CPU count, resource limits and signals, with a Linux
 * path and a fallback where the systems differ. The two limit setters hand a failing call back as
 * an Error. The signal functions build on each other: the set from terminationSignals goes to
 * blockSignals first, and the same set then goes to either wait function, which takes a pending
 * signal synchronously, so no handler runs.
 */
#include "platform/system.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/signalfd.h>
#endif

#include <cerrno>
#include <thread>
#include <vector>

namespace wc::platform {

unsigned usableCpuCount() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails when the kernel's CPU mask is larger than the fixed cpu_set_t; the count then comes
    // from the standard library, which may answer 0 for unknown.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

Error raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return systemError("getrlimit", "NOFILE", errno);
    if (limit.rlim_cur == limit.rlim_max) return {};
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return systemError("setrlimit", "NOFILE", errno);
    return {};
}

Error disableCoreDumps() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) return systemError("setrlimit", "CORE", errno);
#ifdef __linux__
    // The zero core limit is not enforced when the kernel pipes cores to a helper program, so the
    // dumpable flag is needed as well.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return systemError("prctl", "PR_SET_DUMPABLE", errno);
#endif
    return {};
}

void ignoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    return set;
}

void blockSignals(const sigset_t& set) {
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitSignalFor(const sigset_t& set, std::chrono::milliseconds limit) {
#ifndef __APPLE__
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    // The nanosecond field must stay below one second, hence the split: 2750 ms becomes 2 s and
    // 750000000 ns.
    const timespec bound{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(limit - seconds).count())};
    for (;;) {
        const int sig = sigtimedwait(&set, nullptr, &bound);
        if (sig > 0) return sig;
        if (errno == EAGAIN) return 0;
    }
#else
    (void)limit;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) return sig;
    }
#endif
}

Awoken waitReadableOrSignal(std::span<const int> fds, const sigset_t& set) {
    std::vector<pollfd> polled;
    for (const int fd : fds)
        polled.push_back({fd, POLLIN, 0});
#ifdef __linux__
    // The blocked signals become readable on a descriptor of their own (a
    // failed signalfd, -1, is passed over like the others).
    const int signals = signalfd(-1, &set, SFD_CLOEXEC);
    // Goes in last, so the positions before it match those in `fds` and back() is the signal
    // entry.
    polled.push_back({signals, POLLIN, 0});
    Awoken awoken;
    while (awoken.ready < 0 && awoken.signal == 0) {
        if (poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size() && awoken.ready < 0; ++i) {
            if (polled[i].revents != 0) awoken.ready = static_cast<int>(i);
        }
        signalfd_siginfo info{};
        // Reading consumes the signal, so it is done only when no descriptor is ready; otherwise
        // the signal stays pending for the next call.
        if (awoken.ready < 0 && polled.back().revents != 0 &&
            read(signals, &info, sizeof info) == sizeof info)
            awoken.signal = static_cast<int>(info.ssi_signo);
    }
    if (signals >= 0) close(signals);
    return awoken;
#else
    // Elsewhere the signals are looked for between short waits.
    for (;;) {
        // The 20 ms bound is also about the longest a signal goes unnoticed here.
        const int got = poll(polled.data(), polled.size(), 20);
        for (std::size_t i = 0; got > 0 && i < fds.size(); ++i) {
            if (polled[i].revents != 0) return {static_cast<int>(i), 0};
        }
        if (got < 0 && errno != EINTR) return {};
        sigset_t pending;
        sigpending(&pending);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(&set, sig) == 1 && sigismember(&pending, sig) == 1) {
                int taken = 0;
                // Returns at once, since a signal of the set is pending; `taken` is reported
                // because it may differ from `sig`.
                sigwait(&set, &taken);
                return {-1, taken};
            }
        }
    }
#endif
}

}  // namespace wc::platform
