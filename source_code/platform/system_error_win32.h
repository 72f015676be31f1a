#pragma once
// The system's words for a Windows error. For the Windows half of the
// platform layer only.

#include <string>

#include <windows.h>

namespace platform {

// FormatMessage's text for `error` (no line end, no final full stop), or
// "Windows error N".
std::string error_text(DWORD error);

}  // namespace platform
