// A run that takes corvan's run lock, starts a burn as corvan does and is
// ended at one step of the burn's start, as TerminateProcess or a closing
// job would end corvan. Windows only.
//
//   corvan_burn_step STEP TOOL ARGS...   (STEP: made, guarded or running)
//   corvan_burn_step end PID
//
// The first form prints "PID" (the flash tool's process id) at STEP and ends
// itself there with status 1; the second ends the process PID (a tool left
// suspended). Exit status 0 for "end" when it was ended, 2 when the helper
// could not do its part (the lock not taken, the step never reached).

#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include "platform/burn.h"
#include "platform/run_lock.h"

namespace {

constexpr int HELPER_FAILED = 2;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return HELPER_FAILED;
    }
    const std::string step = argv[1];
    if (step == "end") {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::strtoul(argv[2], nullptr, 10));
        if (process == nullptr || !TerminateProcess(process, 1)) {
            return HELPER_FAILED;
        }
        WaitForSingleObject(process, INFINITE);
        return 0;
    }
    const platform::RunLockResult lock = platform::take_run_lock("");
    if (lock.state != platform::RunLock::Taken) {
        return HELPER_FAILED;
    }
    const platform::BurnStart at = step == "made"      ? platform::BurnStart::Made
                                   : step == "guarded" ? platform::BurnStart::Guarded
                                                       : platform::BurnStart::Running;
    platform::BurnNotices notices;
    notices.start_step = [at](platform::BurnStart reached, unsigned long process_id) {
        if (reached == at) {
            std::printf("%lu\n", process_id);
            std::fflush(stdout);
            TerminateProcess(GetCurrentProcess(), 1);
        }
    };
    platform::run_burn(platform::CommandWords(argv + 2, argv + argc), platform::BurnOutput::Kept, lock.burn_guard,
                       notices);
    return HELPER_FAILED;
}
