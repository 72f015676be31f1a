#include "platform/run_lock.h"

#include <windows.h>

namespace platform {

RunLock take_run_lock(const std::string&) {
    // Global\ spans every session, so a run from a deployment agent (as
    // SYSTEM) and one from an administrator's console meet. The handle is
    // left open: the mutex is released when the process ends, also when it
    // is killed.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\corvan-firmware-update");
    if (mutex == nullptr) {
        return RunLock::Unavailable;
    }
    switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the holder ended without releasing it
        return RunLock::Taken;
    case WAIT_TIMEOUT:
        CloseHandle(mutex);
        return RunLock::HeldByAnother;
    default:
        CloseHandle(mutex);
        return RunLock::Unavailable;
    }
}

}  // namespace platform
