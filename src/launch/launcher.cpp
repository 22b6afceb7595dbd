#include "launch/launcher.hpp"

#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "common/program.hpp"
#include "common/secret.hpp"
#include "console/reporter.hpp"
#include "launch/handover.hpp"
#include "launch/procattr.hpp"
#include "platform/service_manager.hpp"

namespace wc {

void startDaemon(const Config& cfg, const UserIds& ids, const DaemonArguments& args,
                 const ReloadRecipe& recipe) {
    // The text holds every key and pass phrase; the in-memory file keeps
    // them from here on.
    std::string handOver = handOverText(cfg);
    Result<int> fd = CreateHandOver(handOver, ids.uid, ids.gid);
    wipe(handOver);
    fatalIf(fd.error(), ExitStatus::CannotStart, "Failed to create temporary file.");

    Result<std::string> exe = ExecPath();
    fatalIf(exe.error(), ExitStatus::CannotStart, "Failed to fetch wirecloak exectable path.");

    // The reader stays with this process's rights; when the daemon process
    // cannot start, the end of this process ends it.
    Result<ReaderEnds> reader = startReader(recipe);
    fatalIf(reader.error(), ExitStatus::CannotStart, "Failed to start daemon process.");
    ::setenv(kReaderFdVariable, std::to_string(kReaderFd).c_str(), 1);

    std::vector<std::string> argv{*exe, "--daemon", "--config",
                                  "/dev/fd/" + std::to_string(kHandOverFd)};
    if (args.mono) argv.emplace_back("--mono");
    if (args.showPid) argv.emplace_back("--show-pid");
    // systemd follows the daemon process (not the reader) from here on: it
    // is named before it runs, so its own first word (READY=1) comes after.
    // The reader learns whom it serves before anyone can ask.
    const auto named = [&reader](pid_t daemon) {
        platform::notifyServiceManager("MAINPID=" + std::to_string(daemon));
        introduceDaemon(*reader, daemon);
    };
    Result<pid_t> pid = startProcess(*exe, argv, *fd, reader->socket,
                                     buildProcAttr(cfg.User, ids.uid, ids.gid), named);
    fatalIf(pid.error(), ExitStatus::CannotStart, "Failed to start daemon process.");
    ::close(*fd);
    ::close(reader->socket);
}

}  // namespace wc
