// Memory that ended connections leave with the process, and giving it back.
//
// After a burst of connections two kinds of it stay:
//  - free memory that the allocator keeps in its arenas (with glibc one per
//    thread that allocates): `releaseFreeMemory` gives the pages of it that
//    hold no allocation back to the system;
//  - what thread-local caches keep for reuse (relay buffers, pipes): each
//    cache registers once how to empty the calling thread's own
//    (`ThreadCache`), and `emptyThreadCaches`, called on a thread, empties all
//    of that thread's.
// `ReleaseWatch` tells when both are worth doing: when the resident memory
// that holds no allocation has grown well past what the last release left,
// as it does once a burst has ended. Usage, on one thread, every few seconds:
//     if (watch.due()) {
//         ... emptyThreadCaches() on every thread that has caches ...
//         releaseFreeMemory();
//         watch.released();
//     }
// Where the allocator or the system cannot tell, nothing is ever due and a
// release does nothing.
#pragma once

#include <cstdint>

namespace wc::platform {

// Registers, before main runs (as an object at namespace scope), how to
// empty the calling thread's instance of a thread-local cache:
//     thread_local std::unique_ptr<char[]> spare;
//     const platform::ThreadCache spareCache([] { spare.reset(); });
class ThreadCache {
  public:
    explicit ThreadCache(void (*empty)());
};

// Empties every registered cache of the calling thread.
void emptyThreadCaches();

// Gives the allocator's free pages, in every arena, back to the system.
void releaseFreeMemory();

class ReleaseWatch {
  public:
    // Reads what is resident and unused now, as the last release had left it.
    ReleaseWatch();

    // Whether the resident memory that holds no allocation has grown, since
    // the last release, by more than a sixteenth of the resident memory and
    // more than 1 MiB.
    bool due();
    // After a release: reads what it left.
    void released();

  private:
    int64_t left_;  // resident bytes that held no allocation after the last release
};

}  // namespace wc::platform
