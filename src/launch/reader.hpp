// Where a reload takes the new configuration from: a loading child, a
// process forked for each reload that reads and loads the configuration as
// the start did, with the start's rights, and gives it back in an in-memory
// file (never through the file system). A fatal message of the loading ends
// that child alone; its messages go to the same standard error.
//
// On the launcher road the daemon process runs as the run-as account, which
// may not read the key files, so the launcher leaves the reader behind: a
// small process with the launcher's rights (root, as a rule), in a session
// of its own, that holds the configuration's name and the pass phrases typed
// at the start. The daemon process asks it over a socket pair (a datagram
// "L"); it forks a loading child and answers "K" with the child's in-memory
// file attached, or "F" and an error text (empty when the loading has told
// what failed). It answers the daemon process it was started for alone: the
// system vouches for the sender of every request, and any other sender gets
// no answer. It never reads a client's byte, speaks no TLS, and ends when
// the daemon process's end of the socket closes. The daemon process finds
// its end at descriptor 4, named by $WIRECLOAK_RELOAD_FD. In `ps` it shows
// as "wirecloak-rdr" with "(reload reader)" after argument zero.
//
// With `reload-on-change` the reader also watches the files that the start,
// and later each loading, read, with its rights (the run-as account may not
// even see root's directories), and sends the daemon process SIGHUP when
// they have changed: the reload then runs as any other, on the daemon
// process's request. Nothing else reaches the reader.
//
// A loading child that has not finished within a minute is ended, and the
// reload fails; $WIRECLOAK_TEST_LOAD_LIMIT (seconds), meant for tests only,
// may shorten that.
//
// In the foreground, and in a daemon process started by hand, the process
// that runs the tunnels forks the loading child itself.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/load.hpp"
#include "config/location.hpp"
#include "config/model.hpp"
#include "platform/file_watch.hpp"

namespace wc {

// The descriptor at which the daemon process finds the reader's socket, and
// the environment variable that tells it so.
inline constexpr int kReaderFd = 4;
inline constexpr const char* kReaderFdVariable = "WIRECLOAK_RELOAD_FD";

// What a reload reads and loads: what the start did.
struct ReloadRecipe {
    std::string configFile;  // the --config value; empty: the default locations
    bool loadsFiles =
        true;  // the launcher's loading; a daemon started by hand reads its file alone
    TypedPassphrases typed;  // the pass phrases typed at the start's prompts
    // The files the start read, when the configuration asks for a reload
    // whenever they change (watchedFiles); each loading brings its own.
    std::vector<std::string> watched;
};

// The foreground's reloader: a loading child of this process. `watch`
// watches the recipe's files, and those of every loading from then on.
Reloader foregroundReloader(ReloadRecipe recipe, std::shared_ptr<platform::FileWatch> watch);

// The daemon mode's reloader: the reader that the launcher left behind when
// $WIRECLOAK_RELOAD_FD names a socket (the variable is removed), which also
// watches the files; else a loading child of this process that reads the
// file of `loaded` again, `watch` watching as in the foreground.
Reloader daemonReloader(const LoadedConfig& loaded, std::shared_ptr<platform::FileWatch> watch);

// The launcher's ends of a reader: the socket for the daemon process to
// inherit, and where the reader learns that process's ID.
struct ReaderEnds {
    int socket = -1;
    int daemonPid = -1;
};

// Forks the reader with `recipe`, before the daemon process starts.
Result<ReaderEnds> startReader(const ReloadRecipe& recipe);

// Tells the reader the ID of the one process it serves, and closes that end.
void introduceDaemon(ReaderEnds& reader, pid_t daemon);

}  // namespace wc
