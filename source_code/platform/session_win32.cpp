#include "platform/session_win32.h"

#include <windows.h>

namespace platform {

bool runs_in_session_0() {
    static const bool in_session_0 = [] {
        DWORD session = 0;
        return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
    }();
    return in_session_0;
}

}  // namespace platform
