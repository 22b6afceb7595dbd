#include "launch/launcher.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "common/program.hpp"
#include "common/secret.hpp"
#include "console/reporter.hpp"
#include "launch/handover.hpp"
#include "launch/procattr.hpp"

namespace wc {
namespace {

// The configuration as the daemon process reads it back. Its reader rejects
// "null" before a closing brace, so a record without a tunnel list is handed
// over with an empty one; having no tunnel, such a record holds no key or
// pass phrase, and its copy needs no wiping.
std::string handOverText(const Config& cfg) {
    if (cfg.Tunnels) return encodeConfig(cfg, Form::Internal, " ");
    Config handed = cfg;
    handed.Tunnels.emplace();
    return encodeConfig(handed, Form::Internal, " ");
}

}  // namespace

UserIds prepareLaunch(Config& cfg) {
    if (cfg.User.empty()) {
        Result<std::string> user = currentUserName();
        fatalIf(user.error(), ExitStatus::CannotStart, "Failed to get current user.");
        cfg.User = *user;
    }
    Result<UserIds> ids = GetUserIds(cfg.User, cfg.Group);
    fatalIf(ids.error(), ExitStatus::CannotStart, "Failed to get user %s information.", {cfg.User});
    return *ids;
}

void startDaemon(const Config& cfg, const UserIds& ids, const DaemonArguments& args) {
    // The text holds every key and pass phrase; the in-memory file keeps
    // them from here on.
    std::string handOver = handOverText(cfg);
    Result<int> fd = CreateHandOver(handOver, ids.uid, ids.gid);
    wipe(handOver);
    fatalIf(fd.error(), ExitStatus::CannotStart, "Failed to create temporary file.");

    Result<std::string> exe = ExecPath();
    fatalIf(exe.error(), ExitStatus::CannotStart, "Failed to fetch wirecloak exectable path.");

    std::vector<std::string> argv{*exe, "--daemon", "--config",
                                  "/dev/fd/" + std::to_string(kHandOverFd)};
    if (args.mono) argv.emplace_back("--mono");
    if (args.showPid) argv.emplace_back("--show-pid");
    Result<pid_t> pid = startProcess(*exe, argv, *fd, buildProcAttr(cfg.User, ids.uid, ids.gid));
    fatalIf(pid.error(), ExitStatus::CannotStart, "Failed to start daemon process.");
    ::close(*fd);
}

}  // namespace wc
