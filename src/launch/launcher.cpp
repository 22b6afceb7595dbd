#include "launch/launcher.hpp"

#include <unistd.h>

#include "config/location.hpp"
#include "console/reporter.hpp"
#include "launch/handover.hpp"
#include "launch/procattr.hpp"

namespace wc {

LaunchPlan prepareLaunch(Config& cfg, bool mono) {
    if (cfg.User.empty()) {
        Result<std::string> user = currentUserName();
        CheckError(user.error(), true, 4, mono, "Failed to get current user.");
        cfg.User = *user;
    }
    Result<UserIds> ids = GetUserIds(cfg.User, cfg.Group);
    CheckError(ids.error(), true, 4, mono, "Failed to get user %s information.", {cfg.User});
    // The daemon process must be able to read back what is written here, and
    // its reader rejects "null" before a closing brace: hand over an empty
    // tunnel list instead of an absent one.
    Config handed = cfg;
    if (!handed.Tunnels) handed.Tunnels.emplace();
    return LaunchPlan{*ids, encodeConfig(handed, Form::Internal, " ")};
}

void startDaemon(const LaunchPlan& plan, const Config& cfg, const Options& opts) {
    const bool mono = opts.mono;
    Result<int> fd = CreateHandOver(plan.handOver, plan.ids.uid, plan.ids.gid);
    CheckError(fd.error(), true, 4, mono, "Failed to create temporary file.");

    Result<std::string> exe = ExecPath();
    CheckError(exe.error(), true, 4, mono, "Failed to fetch wirecloak exectable path.");

    std::vector<std::string> argv{*exe, "--daemon", "--config",
                                  "/dev/fd/" + std::to_string(kHandOverFd)};
    if (opts.mono) argv.emplace_back("--mono");
    if (opts.showPid) argv.emplace_back("--show-pid");
    Result<pid_t> pid =
        startProcess(*exe, argv, *fd, buildProcAttr(cfg.User, plan.ids.uid, plan.ids.gid));
    CheckError(pid.error(), true, 4, mono, "Failed to start daemon process.");
    ::close(*fd);
}

}  // namespace wc
