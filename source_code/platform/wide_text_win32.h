#pragma once
// Conversions between the program's UTF-8 texts and the UTF-16 of the W
// functions of Windows, the only ones in the program. For the Windows half
// of the platform layer only.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Bytes that are not UTF-8 become U+FFFD: paths reach the program as UTF-8
// (command_line.h) or are its own ASCII constants.
std::wstring utf8_to_wide(std::string_view text);

// Only valid UTF-8 is converted: nothing otherwise.
std::optional<std::wstring> strict_utf8_to_wide(std::string_view text);

// Bytes in the ANSI code page, as a tool or an older program wrote them.
std::wstring ansi_to_wide(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string wide_to_utf8(std::wstring_view text);

}  // namespace platform
