#pragma once
// A command for a vendor tool, as the platform layer starts it.
//
// A command is an argument vector, never a text for a shell: words[0] is the
// program, found by name (PATH on POSIX, the Windows search order on
// Windows), and no shell ever sees a word. Callers pass only checked words
// (see inventory/device_name.h), so no quoting is ever needed.

#include <string>
#include <vector>

namespace platform {

using CommandWords = std::vector<std::string>;

// Status of a program that could not be started.
inline constexpr int START_FAILED = -1;

}  // namespace platform
