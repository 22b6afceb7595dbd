#include "term/password.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include "common/output.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"

namespace wc {
namespace {

constexpr const char* kStty = "/bin/stty";

// The signals that would end the process while echo is off.
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGQUIT};
constexpr size_t kSignalCount = std::size(kFatalSignals);

// The dispositions in force before the prompt, read by the handler to hand
// the signal on. Written only while no handler of ours is installed.
struct sigaction g_previous[kSignalCount];

size_t signalIndex(int sig) {
    size_t i = 0;
    while (i + 1 < kSignalCount && kFatalSignals[i] != sig)
        ++i;
    return i;
}

// Switches echo on the way "stty echo" does, then lets the signal take the
// course it had before the prompt: the previous disposition is put back and
// the signal raised again, to be delivered once this handler returns (it is
// blocked while the handler runs). Uses only async-signal-safe calls.
void restoreEchoAndResignal(int sig) {
    const int savedErrno = errno;
    struct termios tio;
    if (::tcgetattr(STDIN_FILENO, &tio) == 0) {
        tio.c_lflag |= ECHO;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &tio);
    }
    ::sigaction(sig, &g_previous[signalIndex(sig)], nullptr);
    ::raise(sig);
    errno = savedErrno;
}

// Keeps the echo-restoring handler installed for its lifetime. Signals the
// process ignores stay ignored: they would not end it.
class EchoGuard {
  public:
    EchoGuard() {
        struct sigaction ours {};
        ours.sa_handler = restoreEchoAndResignal;
        sigemptyset(&ours.sa_mask);
        ours.sa_flags = SA_RESTART;
        for (size_t i = 0; i < kSignalCount; ++i) {
            ::sigaction(kFatalSignals[i], nullptr, &g_previous[i]);
            const bool ignored =
                (g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_IGN;
            installed_[i] = !ignored && ::sigaction(kFatalSignals[i], &ours, nullptr) == 0;
        }
    }
    ~EchoGuard() {
        for (size_t i = 0; i < kSignalCount; ++i) {
            if (installed_[i]) ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
        }
    }
    EchoGuard(const EchoGuard&) = delete;
    EchoGuard& operator=(const EchoGuard&) = delete;

  private:
    bool installed_[kSignalCount] = {};
};

bool stdinIsCharDevice() {
    struct stat st;
    return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

// The child gets the three standard descriptors; `stty` must not meet a
// non-blocking terminal.
void makeStandardDescriptorsBlocking() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
}

// Starts "/bin/stty <arg>" with the standard descriptors as its only ones, an
// empty environment and nothing else changed.
Result<pid_t> startStty(const char* arg) {
    // The exec family takes non-const pointers but never writes through them.
    char* argv[] = {const_cast<char*>("stty"), const_cast<char*>(arg), nullptr};
    char* envp[] = {nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, kStty, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return *systemError("fork/exec", kStty, rc);
    return pid;
}

// Waits for the child to end. Its exit status is not looked at: an `stty`
// that failed (say on a character device that is no terminal) has said so on
// standard error, and the prompt goes on regardless.
Error waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return systemError("wait", "", errno);
    }
    return {};
}

Error runStty(const char* arg) {
    Result<pid_t> child = startStty(arg);
    if (!child) return child.error();
    return waitFor(*child);
}

PasswordAnswer failedAnswer(Error error) {
    PasswordAnswer answer;
    answer.error = std::move(error);
    return answer;
}

// Reads up to and including the first newline, one byte at a time, so that
// nothing beyond the line is taken from standard input: a pipe that holds
// several answers keeps the later ones for the next call. The text grows and
// is trimmed in its own buffer, leaving no copy behind.
PasswordAnswer readLine() {
    PasswordAnswer line;
    line.text.reserve(4096);
    for (;;) {
        char byte;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got == 1) {
            appendWiped(line.text, std::string_view(&byte, 1));
            if (byte == '\n') break;
        } else if (got == 0) {
            line.error = makeError("EOF");
            break;
        } else if (errno != EINTR) {
            line.error = systemError("read", "/dev/stdin", errno);
            break;
        }
    }
    const std::string_view trimmed = trimSpace(line.text);
    line.text.erase(0, static_cast<size_t>(trimmed.data() - line.text.data()));
    line.text.resize(trimmed.size());
    return line;
}

PasswordAnswer readWithoutEcho() {
    makeStandardDescriptorsBlocking();
    EchoGuard guard;
    Result<pid_t> child = startStty("-echo");
    if (!child) return failedAnswer(child.error());
    if (Error err = waitFor(*child)) {
        // The child may have switched echo off before the wait failed; never
        // leave the terminal mute.
        runStty("echo");
        return failedAnswer(err);
    }
    PasswordAnswer line = readLine();
    Error restoreErr = runStty("echo");
    if (!line.error) line.error = restoreErr;
    return line;
}

}  // namespace

PasswordAnswer::PasswordAnswer(PasswordAnswer&& other) noexcept
    : text(std::move(other.text)), error(std::move(other.error)) {
    wipe(other.text);
}

PasswordAnswer& PasswordAnswer::operator=(PasswordAnswer&& other) noexcept {
    wipe(text);
    text = std::move(other.text);
    error = std::move(other.error);
    wipe(other.text);
    return *this;
}

PasswordAnswer::~PasswordAnswer() {
    wipe(text);
}

PasswordAnswer GetPassword(std::string_view prompt, int outFd) {
    if (!prompt.empty()) writeAll(outFd, prompt);
    PasswordAnswer answer = stdinIsCharDevice() ? readWithoutEcho() : readLine();
    writeAll(outFd, "\n");
    return answer;
}

}  // namespace wc
