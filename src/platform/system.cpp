#include "platform/system.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

Error keepOnlyAmbientCapabilities() {
#ifdef __linux__
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, sets) != 0) return systemError("capget", "", errno);
    std::uint32_t ambient[_LINUX_CAPABILITY_U32S_3] = {};
    for (unsigned cap = 0; cap < 32 * _LINUX_CAPABILITY_U32S_3; ++cap) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1)
            ambient[cap / 32] |= 1U << (cap % 32);
    }
    for (unsigned i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        sets[i].permitted &= ambient[i];
        sets[i].effective &= ambient[i];
    }
    if (::syscall(SYS_capset, &header, sets) != 0) return systemError("capset", "", errno);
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

BlockedSignals::BlockedSignals(const sigset_t& set) {
    pthread_sigmask(SIG_BLOCK, &set, &before_);
}

BlockedSignals::~BlockedSignals() {
    restore();
}

void BlockedSignals::restore() const {
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

sigset_t serviceSignals() {
    sigset_t set = terminationSignals();
    sigaddset(&set, SIGHUP);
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

Awoken waitReadableOrSignal(std::span<const int> fds, const sigset_t& set,
                            std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    // What is left of the limit for poll(2), at most `slice` (-1: none).
    const auto remaining = [&](int slice) {
        if (limit.count() < 0) return slice;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int bounded = static_cast<int>(std::max<decltype(left)>(left, 0));
        return slice < 0 ? bounded : std::min(slice, bounded);
    };
    std::vector<pollfd> polled;
    for (const int fd : fds)
        polled.push_back({fd, POLLIN, 0});
#ifdef __linux__
    // The blocked signals become readable on a descriptor of their own (a
    // failed signalfd, -1, is passed over like the others).
    const int signals = signalfd(-1, &set, SFD_CLOEXEC);
    polled.push_back({signals, POLLIN, 0});
    Awoken awoken;
    while (awoken.ready < 0 && awoken.signal == 0) {
        const int got = poll(polled.data(), polled.size(), remaining(-1));
        if (got == 0 || (got < 0 && errno != EINTR)) break;
        for (std::size_t i = 0; i < fds.size() && awoken.ready < 0; ++i) {
            if (polled[i].revents != 0) awoken.ready = static_cast<int>(i);
        }
        signalfd_siginfo info{};
        if (awoken.ready < 0 && polled.back().revents != 0 &&
            read(signals, &info, sizeof info) == sizeof info)
            awoken.signal = static_cast<int>(info.ssi_signo);
    }
    if (signals >= 0) close(signals);
    return awoken;
#else
    // Elsewhere the signals are looked for between short waits.
    for (;;) {
        const int slice = remaining(20);
        const int got = poll(polled.data(), polled.size(), slice);
        for (std::size_t i = 0; got > 0 && i < fds.size(); ++i) {
            if (polled[i].revents != 0) return {static_cast<int>(i), 0};
        }
        if ((got < 0 && errno != EINTR) || (got == 0 && slice == 0)) return {};
        sigset_t pending;
        sigpending(&pending);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(&set, sig) == 1 && sigismember(&pending, sig) == 1) {
                int taken = 0;
                sigwait(&set, &taken);
                return {-1, taken};
            }
        }
    }
#endif
}

void closeDescriptorsExcept(std::span<const int> keep) {
    // Ascending through the kept ones without sorting them: no allocation.
    unsigned from = STDERR_FILENO + 1;
    for (;;) {
        unsigned next = ~0U;
        for (const int fd : keep) {
            const auto number = static_cast<unsigned>(fd);
            if (fd >= 0 && number >= from && number < next) next = number;
        }
        if (next > from) {
#ifdef __linux__
            ::close_range(from, next - 1, 0);
#else
            const unsigned last = std::min<unsigned>(next - 1, ::getdtablesize());
            for (unsigned fd = from; fd <= last; ++fd)
                ::close(static_cast<int>(fd));
#endif
        }
        if (next == ~0U) return;
        from = next + 1;
    }
}

namespace {

// The command line as the system laid it out: the arguments' strings, one
// after another, and after them (when they follow at once) the environment's.
struct CommandLine {
    char* start = nullptr;
    std::size_t first = 0;  // the length of argument zero
    std::size_t args = 0;   // the arguments' bytes, the last NUL included
    std::size_t whole = 0;  // with the environment's strings that follow
};
CommandLine commandLine;

}  // namespace

void rememberCommandLine(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr) return;
    char* end = argv[0];
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != end) return;
        end += std::strlen(end) + 1;
    }
    commandLine = {argv[0], std::strlen(argv[0]), static_cast<std::size_t>(end - argv[0]), 0};
    for (char** env = environ; *env != nullptr && *env == end; ++env)
        end += std::strlen(end) + 1;
    commandLine.whole = static_cast<std::size_t>(end - argv[0]);
}

void nameProcess(const char* name, std::string_view title) {
#ifdef __linux__
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
#else
    (void)name;
#endif
    const CommandLine& line = commandLine;
    if (line.start == nullptr) return;
    char* const after = line.start + line.first;
    const bool ownWord = line.first + 1 + title.size() + 1 <= line.args;
    char* const end = line.start + (ownWord ? line.args : line.whole);
    if (ownWord) {
        // Its own word after argument zero, within the arguments' bytes.
        *after = '\0';
    } else {
        // Longer than the arguments: one text that runs on into the
        // environment's bytes, which the system then shows as well. The
        // environment moves out of the way first.
        for (char** env = environ; *env != nullptr; ++env) {
            if (*env < line.start || *env >= end) continue;
            char* copy = ::strdup(*env);
            if (copy == nullptr) return;
            *env = copy;
        }
        if (after + 2 >= end) return;
        *after = ' ';
    }
    const std::size_t kept = std::min(title.size(), static_cast<std::size_t>(end - after - 2));
    std::memcpy(after + 1, title.data(), kept);
    std::memset(after + 1 + kept, 0, static_cast<std::size_t>(end - (after + 1 + kept)));
}

}  // namespace wc::platform
