#include "launch/account.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/program.hpp"
#include "console/reporter.hpp"

namespace wc {
namespace {

// Calls a reentrant getpw*/getgr* lookup with a growing buffer; returns the
// lookup's error number (0 with *found null means "no such entry").
template <class Entry, class Lookup>
int lookup(Entry& entry, Entry** found, std::vector<char>& buf, Lookup query) {
    // The strings of a found entry point into this buffer, so the caller owns it and must keep it
    // alive and unresized while using them. ERANGE doubles it: 1024, 2048, 4096 bytes and so on.
    buf.resize(1024);
    for (;;) {
        int rc = query(&entry, buf.data(), buf.size(), found);
        if (rc != ERANGE) return rc;
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

Result<UserIds> GetUserIds(const std::string& user, const std::string& group) {
    passwd account{};
    passwd* found = nullptr;
    std::vector<char> buf;
    int rc = lookup(account, &found, buf, [&](passwd* e, char* b, size_t n, passwd** o) {
        return ::getpwnam_r(user.c_str(), e, b, n, o);
    });
    // These lookups return their error number, so the message is built from rc and not from errno.
    // A null result with rc 0 is the separate case of an unknown name.
    if (rc != 0) return ErrorInfo{"user: lookup username " + user + ": " + std::strerror(rc)};
    if (!found) return ErrorInfo{"user: unknown user " + user};
    UserIds ids{account.pw_uid, account.pw_gid};
    if (group.empty()) return ids;

    // The keyword struct is needed because the parameter named group hides the type of that name.
    struct group entry {};
    struct group* foundGroup = nullptr;
    std::vector<char> groupBuf;
    rc = lookup(entry, &foundGroup, groupBuf,
                [&](struct group* e, char* b, size_t n, struct group** o) {
                    return ::getgrnam_r(group.c_str(), e, b, n, o);
                });
    if (rc != 0) return ErrorInfo{"group: lookup groupname " + group + ": " + std::strerror(rc)};
    if (!foundGroup) return ErrorInfo{"group: unknown group " + group};
    // Only the group changes; the user ID from the first lookup stays.
    ids.gid = entry.gr_gid;
    return ids;
}

Result<std::string> currentUserName() {
    const uid_t uid = ::getuid();
    passwd account{};
    passwd* found = nullptr;
    std::vector<char> buf;
    int rc = lookup(account, &found, buf, [&](passwd* e, char* b, size_t n, passwd** o) {
        return ::getpwuid_r(uid, e, b, n, o);
    });
    if (rc != 0)
        return ErrorInfo{"user: lookup userid " + std::to_string(uid) + ": " + std::strerror(rc)};
    if (!found) return ErrorInfo{"user: unknown userid " + std::to_string(uid)};
    // The name is copied out because pw_name points into buf, which goes away on return.
    return std::string(account.pw_name);
}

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

}  // namespace wc
