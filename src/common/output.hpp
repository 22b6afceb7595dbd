// Writing whole texts to descriptors, and the end of the process.
//
// The messages of every thread and the end of the process take one lock, so
// that a message is written whole and, once the process has begun to end,
// nothing more is written through here.
#pragma once

#include <string_view>

namespace wc {

// The statuses the process ends with.
enum class ExitStatus : int {
    Success = 0,
    BadCommandLine = 1,    // conflicting run modes, --daemon without --config
    BadSyntax = 2,         // the option parser refused the command line
    ConfigUnusable = 2,    // configuration missing, certificates or custom texts unusable
    ConfigUnreadable = 3,  // configuration file unreadable; display of pass phrases refused
    CannotStart = 4,       // run-as account, hand-over or daemon start failed; no tunnel listens
};

// Writes all of `text` to a descriptor, ignoring failures.
void writeAll(int fd, std::string_view text);

// Writes all of `text` with the lock held: no other message comes between.
void writeMessage(int fd, std::string_view text);

// From then on, the messages that the calling thread writes to standard
// error never wait for a reader: one that finds no room there now (a full
// pipe that nobody reads) is dropped whole, and what is read is the same
// whole messages as ever. For the threads that serve connections, which a
// stalled reader must not stall; the last message still waits, as do the
// messages of every other thread.
void dropMessagesWhenFull();

// Writes `text` with the lock held, then "\n" on standard output, and ends the
// process at once with `status`. The lock is never given back, so this is the
// last message.
[[noreturn]] void writeLastMessage(int fd, std::string_view text, int status);

// Writes "\n" to standard output and ends the process at once.
[[noreturn]] void exitProcess(ExitStatus status);

}  // namespace wc
