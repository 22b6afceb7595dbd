#include "launch/reader.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/file.hpp"
#include "common/output.hpp"
#include "common/secret.hpp"
#include "config/location.hpp"
#include "console/reporter.hpp"
#include "launch/account.hpp"
#include "launch/handover.hpp"
#include "platform/file_watch.hpp"
#include "platform/socket.hpp"
#include "platform/system.hpp"

namespace wc {
namespace {

// The datagrams between the daemon process and the reader, and between a
// loading child and the process that forked it.
constexpr std::string_view kLoad = "L";  // the daemon process asks for a configuration
constexpr char kLoaded = 'K';  // here it is, in the in-memory file attached; from a loading
                               // child, the files to watch follow, a line each
constexpr char kFailed = 'F';  // it failed; an error text follows, if any

struct Datagram {
    std::string text;  // empty at the end of the stream
    int fd = -1;       // the descriptor that came with it, close-on-exec
    pid_t sender = 0;  // its sender's process, vouched for by the system (SO_PASSCRED)
};

// Sends `text` and, when `fd` is not -1, a descriptor with it.
Error sendDatagram(int sock, std::string_view text, int fd) {
    if (const std::error_code ec = platform::sendMessage(sock, text, fd))
        return systemError("sendmsg", "", ec.value());
    return {};
}

Result<Datagram> receiveDatagram(int sock) {
    // Room for the names of the files to watch.
    std::vector<char> text(65536);
    msghdr msg{};
    iovec part{text.data(), text.size()};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = platform::receiveMessage(sock, &msg)) < 0) {
        if (errno != EINTR) return *systemError("recvmsg", "", errno);
    }
    Datagram datagram{std::string(text.data(), static_cast<std::size_t>(got))};
    for (cmsghdr* header = CMSG_FIRSTHDR(&msg); header; header = CMSG_NXTHDR(&msg, header)) {
        if (header->cmsg_level != SOL_SOCKET) continue;
        if (header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&datagram.fd, CMSG_DATA(header), sizeof(int));
        if (header->cmsg_type == SCM_CREDENTIALS) {
            ucred sender{};
            std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
            datagram.sender = sender.pid;
        }
    }
    return datagram;
}

// A process that reads no terminal and prints nothing on standard output
// (a fatal message of the loading writes a line end there).
void quietStandardIo() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

// The loading child: reads and loads as the start did, every fatal message
// ending it, and sends the configuration back in an in-memory file.
[[noreturn]] void loadAndSend(const ReloadRecipe& recipe, int sock) {
    // Nothing of the parent's stays open here: a connection that the parent
    // closes meanwhile must end at once.
    const int kept[] = {sock};
    platform::closeDescriptorsExcept(kept);
    quietStandardIo();
    writeFatalsAsWarnings();
    LoadedConfig loaded = readConfig(recipe.configFile);
    if (recipe.loadsFiles) {
        reloadFiles(loaded.config, loaded.path, recipe.typed);
        (void)prepareLaunch(loaded.config);
    }
    std::string text = handOverText(loaded.config);
    Result<int> file = sealedMemoryFile(text);
    wipe(text);
    fatalIf(file.error(), ExitStatus::CannotStart, "Failed to create temporary file.");
    std::string answer(1, kLoaded);
    for (const std::string& watched : watchedFiles(loaded))
        answer += '\n' + watched;
    fatalIf(sendDatagram(sock, answer, *file), ExitStatus::CannotStart,
            "Failed to create temporary file.");
    ::_exit(0);
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// How long a loading child may take: far more than any disk needs to give a
// configuration and its files (a hung one, reading a pipe nobody writes,
// say, would hold every later reload); tests may shorten it.
std::chrono::seconds loadLimit() {
    constexpr std::chrono::seconds kLimit{60};
    const char* asked = std::getenv("WIRECLOAK_TEST_LOAD_LIMIT");
    const long seconds = asked ? std::strtol(asked, nullptr, 10) : 0;
    return seconds > 0 && seconds < kLimit.count() ? std::chrono::seconds(seconds) : kLimit;
}

// What a loading child gave: its in-memory file, and the files that the
// configuration wants watched.
struct Loaded {
    int fd = -1;
    std::vector<std::string> watched;
};

Loaded loadedAnswer(const Datagram& answer) {
    Loaded loaded{answer.fd, {}};
    for (std::size_t at = answer.text.find('\n'); at != std::string::npos;) {
        const std::size_t end = answer.text.find('\n', at + 1);
        loaded.watched.push_back(answer.text.substr(at + 1, end - at - 1));
        at = end;
    }
    return loaded;
}

// Forks a loading child and gives what it loaded, or the failure: with
// an empty text when the loading's messages told it. A signal of `stop`, or
// the end of `asker` (the socket of whoever asked for it, if any), that comes
// meanwhile ends the child and this process, as a termination signal ends
// the service: "\n" and status 0. A child that outlasts loadLimit() is ended.
Result<Loaded> loadInChild(const ReloadRecipe& recipe, const sigset_t& stop, int asker) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return *systemError("socketpair", "", errno);
    const pid_t pid = ::fork();
    if (pid == 0) loadAndSend(recipe, pair[1]);
    const int forkError = errno;
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        return *systemError("fork", "", forkError);
    }
    // Nothing but its end comes from the asker while it waits.
    const int watched[] = {pair[0], asker};
    const std::chrono::seconds limit = loadLimit();
    const platform::Awoken awoken = platform::waitReadableOrSignal(watched, stop, limit);
    if (awoken.ready != 0) ::kill(pid, SIGKILL);
    if (awoken.signal != 0 || awoken.ready == 1) {
        reap(pid);
        exitProcess(ExitStatus::Success);
    }
    if (awoken.ready < 0) {
        ::close(pair[0]);
        reap(pid);
        return ErrorInfo{"the loading process took longer than " + std::to_string(limit.count()) +
                         " s and was ended"};
    }
    Result<Datagram> answer = receiveDatagram(pair[0]);
    ::close(pair[0]);
    const int status = reap(pid);
    if (answer && answer->text.starts_with(kLoaded) && answer->fd >= 0)
        return loadedAnswer(*answer);
    if (answer && answer->fd >= 0) ::close(answer->fd);
    if (WIFSIGNALED(status)) {
        return ErrorInfo{"the loading process was ended by signal " +
                         std::to_string(WTERMSIG(status))};
    }
    return ErrorInfo{""};
}

// The configuration of a loading child's in-memory file, which it closes.
Result<Config> readLoaded(int fd) {
    Config cfg;
    Error err = ReadConfigFile(cfg, "/dev/fd/" + std::to_string(fd));
    ::close(fd);
    if (err) return *err;
    return cfg;
}

// A reload of this process; the watch follows what it loaded.
Result<Config> loadHere(const ReloadRecipe& recipe, platform::FileWatch& watch) {
    Result<Loaded> loaded = loadInChild(recipe, platform::terminationSignals(), -1);
    if (!loaded) return *loaded.error();
    watch.watch(std::move(loaded->watched));
    return readLoaded(loaded->fd);
}

Result<Config> askReader(int sock) {
    const auto gone = [](const Error& err) {
        return ErrorInfo{"the configuration reader has ended" + (err ? ": " + err->text : "")};
    };
    if (Error err = sendDatagram(sock, kLoad, -1)) return gone(err);
    const int watched[] = {sock};
    if (platform::waitReadableOrSignal(watched, platform::terminationSignals()).signal != 0)
        exitProcess(ExitStatus::Success);
    Result<Datagram> answer = receiveDatagram(sock);
    if (!answer) return gone(answer.error());
    if (answer->text.empty()) return gone({});
    if (answer->text == std::string_view(&kLoaded, 1) && answer->fd >= 0)
        return readLoaded(answer->fd);
    if (answer->fd >= 0) ::close(answer->fd);
    return ErrorInfo{answer->text.substr(1)};
}

// Answers one request that has come from `daemon`: a loading child, whose
// files the watch follows.
void serveRequest(const ReloadRecipe& recipe, int sock, pid_t daemon, const sigset_t& none,
                  platform::FileWatch& watch) {
    Result<Datagram> request = receiveDatagram(sock);
    if (!request || request->text.empty()) ::_exit(0);
    if (request->fd >= 0) ::close(request->fd);
    if (request->sender != daemon) return;
    Result<Loaded> loaded = loadInChild(recipe, none, sock);
    if (loaded) {
        watch.watch(std::move(loaded->watched));
        (void)sendDatagram(sock, std::string_view(&kLoaded, 1), loaded->fd);
        ::close(loaded->fd);
    } else {
        (void)sendDatagram(sock, kFailed + loaded.error()->text, -1);
    }
}

// The reader's life: a loading child for each request of `daemon`, until the
// daemon process's end of the socket closes. The reader watches the files,
// which the daemon process may not even see, and asks the daemon process to
// reload (SIGHUP) when they have changed; the reload then comes as any
// other. Its only peer stays the daemon process: a change asks for nothing
// but what a SIGHUP would.
[[noreturn]] void serveReloads(const ReloadRecipe& recipe, int sock, pid_t daemon) {
    sigset_t none;
    sigemptyset(&none);
    platform::FileWatch watch;
    watch.watch(recipe.watched);
    for (;;) {
        const int watched[] = {sock, watch.descriptor()};
        const platform::Awoken awoken = platform::waitReadableOrSignal(
            watched, none, watch.nextLook(std::chrono::milliseconds(-1)));
        // The socket first: its end also ends the reader, before any signal
        // could reach another process under the same ID.
        if (awoken.ready == 0) serveRequest(recipe, sock, daemon, none, watch);
        if (watch.due()) ::kill(daemon, SIGHUP);
    }
}

// The daemon process's end of the reader, when the launcher left one.
std::optional<int> inheritedReader() {
    const char* named = std::getenv(kReaderFdVariable);
    if (!named) return std::nullopt;
    const int fd = descriptorPath(std::string("/dev/fd/") + named);
    ::unsetenv(kReaderFdVariable);
    struct stat st {};
    if (fd <= STDERR_FILENO || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return fd;
}

}  // namespace

Reloader foregroundReloader(ReloadRecipe recipe, std::shared_ptr<platform::FileWatch> watch) {
    watch->watch(recipe.watched);
    auto kept = std::make_shared<const ReloadRecipe>(std::move(recipe));
    return [kept, watch = std::move(watch)] { return loadHere(*kept, *watch); };
}

Reloader daemonReloader(const LoadedConfig& loaded, std::shared_ptr<platform::FileWatch> watch) {
    if (std::optional<int> reader = inheritedReader()) {
        return [sock = *reader] { return askReader(sock); };
    }
    return foregroundReloader(ReloadRecipe{loaded.path, false, {}, watchedFiles(loaded)},
                              std::move(watch));
}

Result<ReaderEnds> startReader(const ReloadRecipe& recipe) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return *systemError("socketpair", "", errno);
    const auto fail = [&pair](const char* op) {
        const int code = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        return *systemError(op, "", code);
    };
    const int on = 1;
    // Set before anyone can send: every request then carries its sender.
    if (::setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return fail("setsockopt");
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return fail("pipe");
    pid_t pid = -1;
    int forkError = 0;
    {
        // A hang-up of the launcher's terminal must not end it before it
        // has a session of its own.
        const platform::BlockedSignals blocked(platform::serviceSignals());
        pid = ::fork();
        if (pid == 0) {
            // Away from the terminal's signals, the launcher's descriptors
            // and debuggers: it holds typed pass phrases.
            ::setsid();
            blocked.restore();
            const int kept[] = {pair[1], told[0]};
            platform::closeDescriptorsExcept(kept);
            quietStandardIo();
            (void)platform::disableCoreDumps();
            platform::ignoreBrokenPipe();
            platform::nameProcess("wirecloak-rdr", "(reload reader)");
            pid_t daemon = 0;
            ssize_t got;
            while ((got = ::read(told[0], &daemon, sizeof daemon)) < 0 && errno == EINTR) {
            }
            if (got != static_cast<ssize_t>(sizeof daemon)) ::_exit(0);
            ::close(told[0]);
            serveReloads(recipe, pair[1], daemon);
        }
        forkError = errno;
    }
    ::close(pair[1]);
    ::close(told[0]);
    if (pid < 0) {
        ::close(pair[0]);
        ::close(told[1]);
        return *systemError("fork", "", forkError);
    }
    return ReaderEnds{pair[0], told[1]};
}

void introduceDaemon(ReaderEnds& reader, pid_t daemon) {
    (void)!::write(reader.daemonPid, &daemon, sizeof daemon);
    ::close(reader.daemonPid);
    reader.daemonPid = -1;
}

}  // namespace wc
