/*
 * Sends text to descriptors through one retrying loop, writeAll(), which takes no lock itself; the
 * message functions add a process-wide lock around it.
 */
#include "common/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace wc {
namespace {

std::mutex& messageLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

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
    const std::lock_guard<std::mutex> held(messageLock());
    writeAll(fd, text);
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
