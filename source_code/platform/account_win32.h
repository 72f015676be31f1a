#pragma once
// The account this process runs as. For the Windows half of the platform
// layer only.

#include <string>

namespace platform {

// The SID of the account this process runs as, in its string form
// ("S-1-5-..."); empty when it cannot be read.
std::wstring own_account_sid();

}  // namespace platform
