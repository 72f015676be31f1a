#pragma once
// The Windows session corvan runs in. For the Windows half of the platform
// layer only.

namespace platform {

// True when corvan runs in session 0, the session of services and of what
// they start (a scheduled task as SYSTEM, a deployment agent's runs): no
// user logs on there, and its processes outlive every user's logoff. Read
// once (ProcessIdToSessionId); false when it cannot be read.
bool runs_in_session_0();

}  // namespace platform
