#include "platform/wide_text_win32.h"

#include <windows.h>

namespace platform {

namespace {

// MultiByteToWideChar, once: nothing when `text` is not valid in `code_page`
// under `flags` (MB_ERR_INVALID_CHARS).
std::optional<std::wstring> to_wide(std::string_view text, UINT code_page, DWORD flags) {
    if (text.empty()) {
        return std::wstring();
    }
    const int length = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(code_page, flags, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(code_page, flags, text.data(), length, wide.data(), needed);
    return wide;
}

}  // namespace

std::wstring utf8_to_wide(std::string_view text) { return to_wide(text, CP_UTF8, 0).value_or(std::wstring()); }

std::optional<std::wstring> strict_utf8_to_wide(std::string_view text) {
    return to_wide(text, CP_UTF8, MB_ERR_INVALID_CHARS);
}

std::wstring ansi_to_wide(std::string_view text) { return to_wide(text, CP_ACP, 0).value_or(std::wstring()); }

std::string wide_to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), needed, nullptr, nullptr);
    return utf8;
}

}  // namespace platform
