#include "launch/procattr.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "launch/handover.hpp"
#include "launch/reader.hpp"

namespace wc {

ProcAttr buildProcAttr(const std::string& user, uid_t uid, gid_t gid) {
    ProcAttr attr{uid, gid, ::geteuid() == 0, {}};
    if (attr.setGroups) {
        int count = 32;
        for (;;) {
            attr.groups.resize(static_cast<size_t>(count));
            int found = count;
            if (::getgrouplist(user.c_str(), gid, attr.groups.data(), &found) >= 0) {
                attr.groups.resize(static_cast<size_t>(found));
                break;
            }
            count = found > count ? found : count * 2;
        }
    }
    return attr;
}

namespace {

// The first descriptor above the ones the daemon process inherits.
constexpr int kFirstFree = kReaderFd + 1;

// Runs in the new process: only async-signal-safe calls from here on. It
// waits for the end of `goFd` first.
[[noreturn]] void becomeDaemon(const char* exe, char* const* argv, int handOverFd, int readerFd,
                               int errFd, int goFd, const ProcAttr& attr) {
    char ignored;
    while (::read(goFd, &ignored, 1) < 0 && errno == EINTR) {
    }
    // Both go above their places first, so that putting one in its place
    // cannot close the other; the copies left there close below.
    const int handOver = ::fcntl(handOverFd, F_DUPFD, kFirstFree);
    const int reader = ::fcntl(readerFd, F_DUPFD, kFirstFree);
    int rc = handOver >= 0 && reader >= 0 ? 0 : -1;
    if (rc >= 0) rc = ::dup2(handOver, kHandOverFd);
    if (rc >= 0) rc = ::dup2(reader, kReaderFd);
    if (rc >= 0) rc = ::close_range(kFirstFree, static_cast<unsigned>(errFd) - 1, 0);
    if (rc >= 0) rc = ::close_range(static_cast<unsigned>(errFd) + 1, ~0U, 0);
    if (rc >= 0 && attr.setGroups) rc = ::setgroups(attr.groups.size(), attr.groups.data());
    if (rc >= 0) rc = ::setgid(attr.gid);
    if (rc >= 0) rc = ::setuid(attr.uid);
    if (rc >= 0) ::execve(exe, argv, environ);
    int code = errno;
    (void)!::write(errFd, &code, sizeof code);
    ::_exit(127);
}

}  // namespace

Result<pid_t> startProcess(const std::string& exe, const std::vector<std::string>& argv,
                           int handOverFd, int readerFd, const ProcAttr& attr,
                           const std::function<void(pid_t)>& started) {
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    cargs.reserve(args.size() + 1);
    for (std::string& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);

    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return *systemError("pipe", "", errno);
    // Above every descriptor the new process keeps, so closing the rest spares it.
    int errFd = ::fcntl(errPipe[1], F_DUPFD_CLOEXEC, 64);
    ::close(errPipe[1]);
    if (errFd < 0) {
        int code = errno;
        ::close(errPipe[0]);
        return *systemError("fcntl", "", code);
    }

    int goPipe[2];
    if (::pipe2(goPipe, O_CLOEXEC) != 0) {
        int code = errno;
        ::close(errPipe[0]);
        ::close(errFd);
        return *systemError("pipe", "", code);
    }

    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(errPipe[0]);
        ::close(goPipe[1]);
        becomeDaemon(exe.c_str(), cargs.data(), handOverFd, readerFd, errFd, goPipe[0], attr);
    }
    int forkErr = errno;
    ::close(errFd);
    ::close(goPipe[0]);
    if (pid >= 0) started(pid);
    ::close(goPipe[1]);
    if (pid < 0) {
        ::close(errPipe[0]);
        return *systemError("fork/exec", exe, forkErr);
    }
    // The new process writes its errno here when it fails before the program
    // runs; the pipe closes without a byte once the program runs.
    int code = 0;
    ssize_t got;
    while ((got = ::read(errPipe[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(errPipe[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return *systemError("fork/exec", exe, code);
    }
    return pid;
}

}  // namespace wc
