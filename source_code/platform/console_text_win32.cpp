#include "platform/console_text.h"

#include <algorithm>
#include <string>

#include <io.h>
#include <windows.h>

#include "platform/wide_text_win32.h"

namespace platform {

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<std::wstring> console_form(std::string_view text) {
    if (is_ascii(text)) {
        return std::nullopt;
    }
    return strict_utf8_to_wide(text);
}

// WriteConsole (Microsoft Learn): it "fails if it is used with a standard
// handle that is redirected to a file", and "if an application processes
// multilingual output that can be redirected, determine whether the output
// handle is a console handle (one method is to call the GetConsoleMode
// function and check whether it succeeds)". A console otherwise shows bytes
// in its code page: "The console's code page defaults initially to the
// system's OEM code page". Bytes that are not UTF-8 came from a tool, in the code page it
// wrote them in; they go on as they came.
void write_text(std::FILE* stream, std::string_view text) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    std::optional<std::wstring> wide;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode) || !(wide = console_form(text))) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    std::fflush(stream);
    std::wstring_view rest = *wide;
    while (!rest.empty()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
        if (!WriteConsoleW(handle, rest.data(), piece, &written, nullptr) || written == 0) {
            return;
        }
        rest.remove_prefix(written);
    }
}

}  // namespace platform
