#include "platform/path_win32.h"

#include <optional>
#include <utility>

#include <windows.h>

#include "platform/wide_text_win32.h"

namespace platform {

namespace {

// A path that reaches MAX_PATH characters once made full, in the form that
// lifts the limit: "To specify an extended-length path, use the "\\?\"
// prefix", and for UNC paths "the "\\?\UNC\" prefix" (Maximum Path Length
// Limitation, Microsoft Learn). Such a path is passed on "with minimal
// modification", so it is made full first (GetFullPathNameW: the current
// folder put in front, "/" turned into "\", "." and ".." resolved), as the
// system would make a shorter one. The manifest's longPathAware does the
// same only where the system's LongPathsEnabled setting is on too ("two
// conditions must be met"), which corvan cannot count on. A path whose full
// form is shorter is left exactly as it is.
std::wstring beyond_max_path(std::wstring path) {
    if (path.empty() || path.starts_with(L"\\\\?\\")) {
        return path;
    }
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return path;
    }
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) {
        return path;
    }
    full.resize(length);
    if (full.size() < MAX_PATH || full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
        return path;
    }
    if (full.starts_with(L"\\\\")) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

}  // namespace

std::wstring path_for_windows(std::string_view path) {
    std::optional<std::wstring> wide = strict_utf8_to_wide(path);
    return beyond_max_path(wide ? std::move(*wide) : ansi_to_wide(path));
}

}  // namespace platform
