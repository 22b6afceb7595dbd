#include "launch/procattr.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "launch/handover.hpp"
#include "launch/reader.hpp"
#include "platform/system.hpp"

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
constexpr int kFirstFree = kSwitchReportFd + 1;

std::string encodeRunAs(const ProcAttr& attr) {
    std::string text = std::to_string(attr.uid) + ":" + std::to_string(attr.gid);
    if (attr.setGroups) {
        text += ':';
        for (std::size_t i = 0; i < attr.groups.size(); ++i)
            text += (i ? "," : "") + std::to_string(attr.groups[i]);
    }
    return text;
}

// Reads an ID at `at`, moving past it; nothing when there is none.
std::optional<unsigned> readId(const char*& at) {
    if (*at < '0' || *at > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long id = std::strtoul(at, &end, 10);
    if (errno != 0 || id > 0xFFFFFFFFUL) return std::nullopt;
    at = end;
    return static_cast<unsigned>(id);
}

std::optional<ProcAttr> decodeRunAs(const char* text) {
    ProcAttr attr;
    const std::optional<unsigned> uid = readId(text);
    if (!uid || *text++ != ':') return std::nullopt;
    const std::optional<unsigned> gid = readId(text);
    if (!gid) return std::nullopt;
    attr.uid = *uid;
    attr.gid = *gid;
    attr.setGroups = *text == ':';
    if (attr.setGroups) ++text;
    while (attr.setGroups && *text != '\0') {
        const std::optional<unsigned> group = readId(text);
        if (!group || (*text != ',' && *text != '\0')) return std::nullopt;
        attr.groups.push_back(*group);
        if (*text == ',') ++text;
    }
    if (*text != '\0') return std::nullopt;
    return attr;
}

// Runs in the new process: only async-signal-safe calls from here on. It
// waits for the end of `goFd` first.
[[noreturn]] void execDaemon(const char* exe, char* const* argv, char* const* env, int handOverFd,
                             int readerFd, int errFd, int goFd) {
    char ignored;
    while (::read(goFd, &ignored, 1) < 0 && errno == EINTR) {
    }
    // All go above their places first, so that putting one in its place
    // cannot close another; the copies left there close below.
    const int handOver = ::fcntl(handOverFd, F_DUPFD, kFirstFree);
    const int reader = ::fcntl(readerFd, F_DUPFD, kFirstFree);
    const int report = ::fcntl(errFd, F_DUPFD, kFirstFree);
    int rc = handOver >= 0 && reader >= 0 && report >= 0 ? 0 : -1;
    if (rc >= 0) rc = ::dup2(handOver, kHandOverFd);
    if (rc >= 0) rc = ::dup2(reader, kReaderFd);
    if (rc >= 0) rc = ::dup2(report, kSwitchReportFd);
    int reportTo = errFd;
    if (rc >= 0) {
        reportTo = kSwitchReportFd;
        const int kept[] = {kHandOverFd, kReaderFd, kSwitchReportFd};
        platform::closeDescriptorsExcept(kept);
        ::execve(exe, argv, env);
    }
    int code = errno;
    (void)!::write(reportTo, &code, sizeof code);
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
    // This process's environment, and whom to become in place of any such
    // word it has itself.
    const std::string prefix = std::string(kRunAsVariable) + "=";
    std::string runAs = prefix + encodeRunAs(attr);
    std::vector<char*> env{runAs.data()};
    for (char** word = environ; *word != nullptr; ++word) {
        if (!std::string_view(*word).starts_with(prefix)) env.push_back(*word);
    }
    env.push_back(nullptr);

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

    // The new process starts with them blocked and keeps them so across
    // exec, until the daemon's own signal handling takes them.
    pid_t pid = -1;
    int forkErr = 0;
    {
        const platform::BlockedSignals blocked(platform::serviceSignals());
        pid = ::fork();
        if (pid == 0) {
            ::close(errPipe[0]);
            ::close(goPipe[1]);
            execDaemon(exe.c_str(), cargs.data(), env.data(), handOverFd, readerFd, errFd,
                       goPipe[0]);
        }
        forkErr = errno;
    }
    ::close(errFd);
    ::close(goPipe[0]);
    if (pid >= 0) started(pid);
    ::close(goPipe[1]);
    if (pid < 0) {
        ::close(errPipe[0]);
        return *systemError("fork/exec", exe, forkErr);
    }
    // The new process writes its errno here when it fails before the program
    // runs or as it switches account; the pipe closes without a byte once it
    // has switched.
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

void becomeRunAsAccount() {
    const char* named = std::getenv(kRunAsVariable);
    if (named == nullptr) return;
    const std::optional<ProcAttr> attr = decodeRunAs(named);
    ::unsetenv(kRunAsVariable);
    // Before any secret comes in, and whatever the switch does.
    (void)platform::disableCoreDumps();
    int rc = attr ? 0 : -1;
    if (!attr) errno = EINVAL;
    if (rc >= 0 && attr->setGroups) rc = ::setgroups(attr->groups.size(), attr->groups.data());
    if (rc >= 0) rc = ::setgid(attr->gid);
    if (rc >= 0) rc = ::setuid(attr->uid);
    // What the exec under the account left, where the switch kept more.
    if (rc >= 0 && attr->uid != 0 && platform::keepOnlyAmbientCapabilities()) rc = -1;
    if (rc < 0) {
        const int code = errno;
        (void)!::write(kSwitchReportFd, &code, sizeof code);
        ::_exit(127);
    }
    ::close(kSwitchReportFd);
}

}  // namespace wc
