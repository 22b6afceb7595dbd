// Starting the daemon process, which becomes the run-as account itself.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace wc {

// The credentials the daemon process switches to. Supplementary groups are
// set to the run-as account's own only when the launcher is the superuser;
// an ordinary launcher could not change them and leaves them as they are.
struct ProcAttr {
    uid_t uid = 0;
    gid_t gid = 0;
    bool setGroups = false;
    std::vector<gid_t> groups;
};

ProcAttr buildProcAttr(const std::string& user, uid_t uid, gid_t gid);

// The environment variable that tells the daemon process whom to become
// ("UID:GID", then ":G1,G2,..." when it sets the supplementary groups), and
// the descriptor on which it reports a refused switch to the launcher.
inline constexpr const char* kRunAsVariable = "WIRECLOAK_RUN_AS";
inline constexpr int kSwitchReportFd = 5;

// Starts `exe` with `argv` (argument zero included) and the process's own
// environment plus the account to become, descriptors 0, 1 and 2,
// `handOverFd` as descriptor 3, `readerFd` as descriptor 4 and, until it
// has switched, the report as descriptor 5; no other descriptor is passed
// on. The program runs with the launcher's own rights and the service
// signals blocked: a hang-up waits until the process takes it itself.
// `started` is told the new process's ID before the program runs in it. A
// failure of the new process before its program runs, or of its switch to
// the account (a refused user or group), comes back as the error.
Result<pid_t> startProcess(const std::string& exe, const std::vector<std::string>& argv,
                           int handOverFd, int readerFd, const ProcAttr& attr,
                           const std::function<void(pid_t)>& started);

// The daemon process's first step, before it reads anything: when the
// launcher named an account (the variable, which it removes), it marks
// itself not dumpable and becomes that account, after which the system
// keeps it so; a refused switch is reported to the launcher and ends the
// process, printing nothing. Without the variable nothing changes.
void becomeRunAsAccount();

}  // namespace wc
