/*
 * Resolves a command name to an executable file, then spawns it with a pipe as its standard output
 * and collects what it writes. runCapture() goes through lookPath() first, so a missing command is
 * reported before any pipe or process exists. The child is waited for only after its output has
 * ended.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "common/path.hpp"
#include "common/text.hpp"

namespace wc {
namespace {

Error checkExecutable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return systemError("stat", path, errno);
    // One execute bit of the three is enough here; whether this user may run the file shows only
    // at the spawn.
    if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
        return systemError("exec", path, EACCES);
    }
    return {};
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (Error err = checkExecutable(name)) return *err;
        return name;
    }
    const char* env = std::getenv("PATH");
    for (const std::string& dir : split(env ? env : "", ":")) {
        // An empty PATH element stands for the current directory. For "." and "tool" the cleaned
        // candidate is plain "tool", which stat and posix_spawn both take relative to that
        // directory.
        std::string candidate = joinPath(dir.empty() ? "." : dir, name);
        if (!checkExecutable(candidate)) return candidate;
    }
    return ErrorInfo{"exec: \"" + name + "\": executable file not found in $PATH", ENOENT};
}

Result<std::string> runCapture(const std::string& name, const std::vector<std::string>& args) {
    Result<std::string> path = lookPath(name);
    if (!path) return path;
    int outputPipe[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on its
    // standard output doesn't carry the flag and stays open.
    if (::pipe2(outputPipe, O_CLOEXEC) != 0) return *systemError("pipe", "", errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argvText{name};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argvText.size() + 1);
    // The pointers lead into argvText's strings, so argvText must stay unchanged until the spawn.
    // argv[0] is the name as given, not the resolved path.
    for (std::string& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outputPipe[1]);
    // posix_spawn returns the error number itself, so rc is reported rather than errno.
    if (rc != 0) {
        ::close(outputPipe[0]);
        return *systemError("fork/exec", *path, rc);
    }
    std::string output;
    char buf[4096];
    // The end of output arrives only once all write ends are closed, which is why the parent
    // closed its own above. Reading before waitpid matters too: a child blocked on a full pipe
    // would never exit.
    for (;;) {
        const ssize_t got = ::read(outputPipe[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        output.append(buf, static_cast<size_t>(got));
    }
    ::close(outputPipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return ErrorInfo{"exit status " + std::to_string(WEXITSTATUS(status))};
    }
    if (WIFSIGNALED(status)) {
        return ErrorInfo{"signal: " + std::to_string(WTERMSIG(status))};
    }
    return output;
}

}  // namespace wc
