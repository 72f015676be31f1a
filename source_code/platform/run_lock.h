#pragma once
// One corvan run at a time on a server: two runs would burn the same adapter
// at the same moment and write over each other's log.

#include <string>

namespace platform {

enum class RunLock {
    Taken,          // this process holds the lock until it ends
    HeldByAnother,  // another run holds it: this one must do nothing
    Unavailable,    // it could not be taken for another reason (for example
                    // a read-only folder); the run goes on without it
};

// Takes the run lock for the rest of the process; it is never released
// before the process ends, so nothing needs to hold a handle. On Windows the
// lock is the named mutex "Global\corvan-firmware-update" and `lock_path` is
// not used; on POSIX it is an exclusive flock on the file `lock_path`
// (created when missing, never through a link).
RunLock take_run_lock(const std::string& lock_path);

}  // namespace platform
