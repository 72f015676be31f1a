#pragma once
// One corvan run at a time on a server: two runs would burn the same adapter
// at the same moment and write over each other's log. The guard lives as long
// as the run, and as long as any burn the run started: a burn goes on when
// corvan is killed, and no run may start before it has ended.

#include <string>

#include "platform/burn_guard.h"

namespace platform {

enum class RunLock {
    Taken,           // this process holds the lock until it ends
    HeldByAnother,   // another run, or a burn of an ended run, holds it:
                     // this one must do nothing
    NotRegularFile,  // (POSIX) something other than a regular file lies at
                     // the lock's path: this run must do nothing
    NotCorvans,      // (Windows) a named object that no corvan made holds one
                     // of the lock's names: this run must do nothing
    Unavailable,     // (POSIX) it could not be taken for another reason (for
                     // example a read-only folder); the run goes on without it
    Failed,          // (Windows) it could not be taken for another reason:
                     // this run must do nothing, for a run without both of
                     // the lock's objects could burn beside another
};

struct RunLockResult {
    RunLock state = RunLock::Unavailable;
    // Unavailable and Failed only: why, as the system words it.
    std::string reason;
    // Taken only: what each burn is given to keep the guard while it runs
    // (platform::run_burn). It stays open until the process ends.
    BurnGuard burn_guard{};
    // NotCorvans only: the name the object holds, and its owner's SID in
    // its string form, or OWNER_UNKNOWN when the owner cannot be read.
    std::string object{};
    std::string owner{};
    // HeldByAnother only, when it can be known (POSIX): the flash tool
    // whose burn holds the lock, and the adapter it burns (as printable
    // text).
    long holder_pid = 0;
    std::string holder_device{};
};

inline constexpr const char* OWNER_UNKNOWN = "unknown";

// Takes the run lock for the rest of the process; it is never released
// before the process ends, so nothing needs to hold a handle. Call it once.
//
// On Windows the lock is the named mutex "Global\corvan-firmware-update",
// owned by the Administrators and open to SYSTEM and the Administrators
// alike, and `lock_path` is not used; while the mutex is held the named event
// "Global\corvan-firmware-burn" exists, and each burn holds a handle to it, so
// a new run that gets the mutex of a run that was ended still finds the
// event while that run's burn goes on. Anyone may make an object under
// either name first: one that is of another kind, that this run may not
// open, or whose owner (the Administrators or SYSTEM) or security
// descriptor is not the one corvan gives its own is no run's lock
// (NotCorvans). Any other failure is Failed, never Unavailable.
//
// On POSIX the lock is an exclusive flock on the file `lock_path`, created
// when missing; a link, a directory or a device there is never opened
// through, and nothing is created or changed then. Each burn's guardian
// keeps the locked descriptor (platform::run_burn), and an flock belongs to
// the open file, so the lock holds as long as either corvan or a guardian
// lives. While a burn runs, the file names the flash tool (its process and
// start time) and the adapter it burns; a run that takes the flock while
// that process lives with that start time is refused all the same
// (HeldByAnother), so the lock stays with the burn whatever process of
// corvan's dies. A record of an ended process is emptied.
RunLockResult take_run_lock(const std::string& lock_path);

#if !defined(_WIN32)
// Writes "PID START DEVICE" into the locked file `lock`: the burning tool's
// process, its start time (process_start_time) and the adapter, which a run
// that finds the lock held names, and which holds the lock while that
// process lives with that start time, also once no process of corvan's
// holds the flock; or empties it when `pid` is 0.
void name_run_lock_holder(int lock, long pid, const std::string& device);

// When process `pid` started, as the system gives it (Linux: field 22 of
// /proc/PID/stat, clock ticks after boot), which tells it from a later
// process given the same id; empty when no such process lives (a zombie
// counts as ended).
std::string process_start_time(long pid);

// The burning tool the locked file `lock` records; pid 0 for none.
struct BurningTool {
    long pid = 0;
    std::string start;
};
BurningTool burning_tool(int lock);
#endif

}  // namespace platform
