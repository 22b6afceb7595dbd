#include "platform/system.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <thread>

namespace wc::platform {

unsigned usableCpuCount() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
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

int waitSignalFor(const sigset_t& set, int seconds) {
#ifndef __APPLE__
    const timespec limit{seconds, 0};
    for (;;) {
        const int sig = sigtimedwait(&set, nullptr, &limit);
        if (sig > 0) return sig;
        if (errno == EAGAIN) return 0;
    }
#else
    (void)seconds;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) return sig;
    }
#endif
}

void returnFreeMemory(std::size_t keepBytes) {
#ifdef __GLIBC__
    // Free memory that a trim could not give back (pieces smaller than a
    // page between blocks in use) stays counted as free: only what came
    // free since the last trim is worth another one.
    static std::size_t freeAfterTrim = 0;
    const std::size_t freeNow = mallinfo2().fordblks;
    if (freeNow > freeAfterTrim + keepBytes) {
        malloc_trim(0);
        freeAfterTrim = freeNow;
    } else if (freeNow < freeAfterTrim) {
        freeAfterTrim = freeNow;
    }
#else
    (void)keepBytes;
#endif
}

}  // namespace wc::platform
