#pragma once
// The one form in which corvan names a file to Windows. For the Windows half
// of the platform layer only.

#include <string>
#include <string_view>

namespace platform {

// `path` in UTF-16 for the W functions: from UTF-8, or from the ANSI code
// page when it is not valid UTF-8 (a path a tool printed); once made full,
// a path of MAX_PATH characters or more gets the "\\?\" (or "\\?\UNC\")
// form that lifts the limit, a shorter one is left exactly as it is.
std::wstring path_for_windows(std::string_view path);

}  // namespace platform
