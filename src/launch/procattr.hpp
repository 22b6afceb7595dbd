// Starting the daemon process under the run-as account.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace wc {

// The credentials the daemon process starts with. Supplementary groups are
// set to the run-as account's own only when the launcher is the superuser;
// an ordinary launcher could not change them and leaves them as they are.
struct ProcAttr {
    uid_t uid = 0;
    gid_t gid = 0;
    bool setGroups = false;
    std::vector<gid_t> groups;
};

ProcAttr buildProcAttr(const std::string& user, uid_t uid, gid_t gid);

// Starts `exe` with `argv` (argument zero included) and the process's own
// environment, descriptors 0, 1 and 2, `handOverFd` as descriptor 3 and
// `readerFd` as descriptor 4; no other descriptor is passed on. `started` is
// told the new process's ID before the program runs in it. A failure inside
// the new process before the program runs (a refused user or group switch)
// comes back as the error.
Result<pid_t> startProcess(const std::string& exe, const std::vector<std::string>& argv,
                           int handOverFd, int readerFd, const ProcAttr& attr,
                           const std::function<void(pid_t)>& started);

}  // namespace wc
