#pragma once
// corvan's texts on the console. They are UTF-8; a Windows console shows
// bytes in its own code page (an OEM one, as a rule), where UTF-8 beyond
// ASCII turns into other characters. The two implementations are
// console_text_posix.cpp and console_text_win32.cpp.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Writes `text` to `stream`. On Windows, when the stream is a console (its
// handle takes GetConsoleMode) and the text is valid UTF-8 beyond ASCII, it
// is written as UTF-16 (WriteConsoleW), which the console shows as it is
// whatever its code page. Anything else (a file, a pipe, ASCII, bytes that
// are not UTF-8) and every stream on POSIX gets the bytes as they are. What
// the stream holds buffered goes first. A failed write is lost, as a
// console's is.
void write_text(std::FILE* stream, std::string_view text);

#if defined(_WIN32)
// What write_text gives a console for `text`: its UTF-16 form when it is
// valid UTF-8 beyond ASCII, nothing when its bytes go as they are.
std::optional<std::wstring> console_form(std::string_view text);
#endif

}  // namespace platform
