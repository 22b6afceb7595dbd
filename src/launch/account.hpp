// The run-as account: names resolved through the system's user and group
// databases.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.hpp"
#include "config/model.hpp"

namespace wc {

struct UserIds {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The IDs of a user and a group given by name; an empty group name gives the
// user's primary group. Errors: "user: unknown user NAME", "group: unknown
// group NAME", or the database's own error.
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

// The login name of the user the process runs as.
Result<std::string> currentUserName();

// Settles the run-as account before anything runs: names the current user in
// an empty `User` and gives the account's IDs. Every failure ends the process
// (status 4).
UserIds prepareLaunch(Config& cfg);

}  // namespace wc
