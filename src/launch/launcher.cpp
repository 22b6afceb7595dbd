#include "launch/launcher.hpp"

#include <unistd.h>

#include "common/program.hpp"
#include "console/reporter.hpp"
#include "launch/handover.hpp"
#include "launch/procattr.hpp"

namespace wc {

LaunchPlan prepareLaunch(Config& cfg) {
    if (cfg.User.empty()) {
        Result<std::string> user = currentUserName();
        fatalIf(user.error(), ExitStatus::CannotStart, "Failed to get current user.");
        cfg.User = *user;
    }
    Result<UserIds> ids = GetUserIds(cfg.User, cfg.Group);
    fatalIf(ids.error(), ExitStatus::CannotStart, "Failed to get user %s information.", {cfg.User});
    // The daemon process must be able to read back what is written here, and
    // its reader rejects "null" before a closing brace: hand over an empty
    // tunnel list instead of an absent one.
    Config handed = cfg;
    if (!handed.Tunnels) handed.Tunnels.emplace();
    return LaunchPlan{*ids, encodeConfig(handed, Form::Internal, " ")};
}

void startDaemon(const LaunchPlan& plan, const Config& cfg, const DaemonArguments& args) {
    Result<int> fd = CreateHandOver(plan.handOver, plan.ids.uid, plan.ids.gid);
    fatalIf(fd.error(), ExitStatus::CannotStart, "Failed to create temporary file.");

    Result<std::string> exe = ExecPath();
    fatalIf(exe.error(), ExitStatus::CannotStart, "Failed to fetch wirecloak exectable path.");

    std::vector<std::string> argv{*exe, "--daemon", "--config",
                                  "/dev/fd/" + std::to_string(kHandOverFd)};
    if (args.mono) argv.emplace_back("--mono");
    if (args.showPid) argv.emplace_back("--show-pid");
    Result<pid_t> pid =
        startProcess(*exe, argv, *fd, buildProcAttr(cfg.User, plan.ids.uid, plan.ids.gid));
    fatalIf(pid.error(), ExitStatus::CannotStart, "Failed to start daemon process.");
    ::close(*fd);
}

}  // namespace wc
