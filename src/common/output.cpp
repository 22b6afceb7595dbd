#include "common/output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace wc {
namespace {

std::mutex& messageLock() {
    static std::mutex lock;
    return lock;
}

// Standard error written without waiting, once a thread that never waits is
// there: a socket is sent to without waiting, call by call; a pipe or a
// terminal is written through a non-blocking open file of its own, so that
// the flag reaches no other writer. A regular file takes its writes at once
// anyway, and is written as before.
struct Unwaited {
    int fd = -1;
    bool socket = false;
};

std::atomic<const Unwaited*> gUnwaited{nullptr};

const Unwaited* makeUnwaited() {
    static const Unwaited made = [] {
        Unwaited out;
        struct stat st {};
        if (::fstat(STDERR_FILENO, &st) != 0) return out;
        if (S_ISSOCK(st.st_mode)) {
            out = {STDERR_FILENO, true};
        } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            out.fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }
        // A child (a reload's loading) writes to the standard error it is
        // given, as every other process does.
        if (out.fd >= 0) ::pthread_atfork(nullptr, nullptr, [] { gUnwaited.store(nullptr); });
        return out;
    }();
    return made.fd >= 0 ? &made : nullptr;
}

thread_local bool tDropWhenFull = false;

// With the lock held: writes all of `text`, or nothing and false when there
// is no room now. Up to PIPE_BUF bytes go into a pipe at once or not at all;
// the rest of a message that a socket or a terminal took in part waits, and
// so does a longer message, so that it stays whole.
bool tryWrite(const Unwaited& out, std::string_view text) {
    if (text.size() > PIPE_BUF) {
        writeAll(STDERR_FILENO, text);
        return true;
    }
    ssize_t written;
    do {
        written = out.socket ? ::send(out.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(out.fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    writeAll(STDERR_FILENO, text.substr(static_cast<size_t>(written)));
    return true;
}

}  // namespace

void dropMessagesWhenFull() {
    gUnwaited.store(makeUnwaited());
    tDropWhenFull = true;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        // A write may take only part of the text, so the loop goes on with the rest.
        text.remove_prefix(static_cast<size_t>(written));
    }
}

void writeMessage(int fd, std::string_view text) {
    const Unwaited* out = fd == STDERR_FILENO ? gUnwaited.load() : nullptr;
    if (!out) {
        const std::lock_guard<std::mutex> held(messageLock());
        return writeAll(fd, text);
    }
    // Nobody waits for room with the lock held, so that a thread that never
    // waits is not held up behind one that does.
    for (;;) {
        {
            const std::lock_guard<std::mutex> held(messageLock());
            if (tryWrite(*out, text) || tDropWhenFull) return;
        }
        pollfd room{STDERR_FILENO, POLLOUT, 0};
        (void)::poll(&room, 1, 1000);
    }
}

void writeLastMessage(int fd, std::string_view text, int status) {
    // Locked without a guard and held through _exit, so other threads' messages wait until the
    // process is gone.
    messageLock().lock();
    writeAll(fd, text);
    writeAll(STDOUT_FILENO, "\n");
    ::_exit(status);
}

void exitProcess(ExitStatus status) {
    writeLastMessage(STDOUT_FILENO, {}, static_cast<int>(status));
}

}  // namespace wc
