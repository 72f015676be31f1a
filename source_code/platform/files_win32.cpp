#include "platform/files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/bounded_read.h"
#include "platform/interrupts.h"
#include "platform/unique_handle_win32.h"
#include "platform/wide_text_win32.h"

namespace platform {

namespace {

constexpr int TEMPORARY_NAME_TRIES = 16;

std::wstring to_wide(std::string_view text, UINT code_page, DWORD flags) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(code_page, flags, text.data(), size, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(code_page, flags, text.data(), size, wide.data(), needed);
    return wide;
}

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

// UTF-8 when the text is valid UTF-8, else the ANSI code page.
std::wstring path_for_windows(const std::string& path) {
    std::wstring wide = to_wide(path, CP_UTF8, MB_ERR_INVALID_CHARS);
    if (wide.empty() && !path.empty()) {
        wide = to_wide(path, CP_ACP, 0);
    }
    return beyond_max_path(std::move(wide));
}

void set_errno_from(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    default:
        errno = EINVAL;
        break;
    }
}

bool write_all(HANDLE file, std::string_view content) {
    while (!content.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, content.data(), piece, &written, nullptr) || written == 0) {
            return false;
        }
        content.remove_prefix(written);
    }
    return true;
}

// CREATE_NEW fails on any existing name, a link or junction included, so
// nothing planted there is ever opened. FILE_SHARE_DELETE lets an interrupt
// remove it while it is being written.
UniqueHandle create_temporary(const std::string& target, std::wstring& temporary) {
    for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
        temporary = path_for_windows(target + ".tmp" + unpredictable_suffix());
        UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (file.valid()) {
            return file;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    return UniqueHandle();
}

// A virus scanner, a search indexer or a log viewer may hold the file being
// replaced (or the one moved) for a moment, and the move fails while they
// do. MoveFileEx's documentation lists no error codes; these are the
// system's codes for a file another process holds (System Error Codes:
// ERROR_SHARING_VIOLATION, "The process cannot access the file because it
// is being used by another process"; ERROR_LOCK_VIOLATION, "... because
// another process has locked a portion of the file") and ERROR_ACCESS_DENIED,
// which a file held open for deletion gives as well. Any of them may also
// last, which is why the retries end.
constexpr ULONGLONG MOVE_RETRY_MILLISECONDS = 2000;

bool is_passing(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// MoveFileExW replacing `to`, tried again for up to MOVE_RETRY_MILLISECONDS
// while the failure is one that passes. GetLastError() holds the last
// failure's code.
bool move_replacing(const std::wstring& from, const std::wstring& to) {
    const ULONGLONG start = GetTickCount64();
    DWORD pause = 10;
    for (;;) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        const DWORD error = GetLastError();
        const ULONGLONG waited = GetTickCount64() - start;
        if (!is_passing(error) || waited >= MOVE_RETRY_MILLISECONDS) {
            SetLastError(error);
            return false;
        }
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(pause, MOVE_RETRY_MILLISECONDS - waited)));
        pause = std::min<DWORD>(pause * 2, 100);
    }
}

bool is_reparse_point(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    return !GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

// std::rename refuses an existing target on Windows; MoveFileEx replaces it.
bool replace_file(const std::string& from, const std::string& to) {
    if (move_replacing(beyond_max_path(utf8_to_wide(from)), beyond_max_path(utf8_to_wide(to)))) {
        return true;
    }
    set_errno_from(GetLastError());
    return false;
}

bool is_plain_file(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(beyond_max_path(utf8_to_wide(path)).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool is_directory(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(utf8_to_wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

ReplaceResult replace_file_contents(const std::string& target, std::string_view content) {
    std::wstring temporary;
    UniqueHandle file;
    {
        // Made and recorded together, so an interrupt removes it.
        const InterruptHold hold;
        UniqueHandle made = create_temporary(target, temporary);
        if (!made.valid()) {
            return ReplaceResult::not_written;
        }
        record_temporary_file(temporary);
        file = std::move(made);
    }
    const auto finish = [&temporary](bool moved) {
        const InterruptHold hold;
        if (!moved) {
            DeleteFileW(temporary.c_str());
        }
        forget_temporary_file();
        return moved;
    };
    const bool written = write_all(file.get(), content) && FlushFileBuffers(file.get());
    const bool closed = CloseHandle(file.release()) != 0;
    if (!written || !closed) {
        finish(false);
        return ReplaceResult::not_written;
    }
    // A link at `target` is itself replaced: MoveFileEx renames over the
    // name without following it. The hold is not kept over the retries: an
    // interrupt meanwhile removes the temporary file, and the move fails.
    if (!finish(move_replacing(temporary, path_for_windows(target)))) {
        return ReplaceResult::not_moved;
    }
    return ReplaceResult::replaced;
}

void remove_stale_temporaries(const std::string& target) {
    const std::size_t separator = target.find_last_of("\\/:");
    const std::string target_name = separator == std::string::npos ? target : target.substr(separator + 1);
    const std::string folder = separator == std::string::npos ? std::string() : target.substr(0, separator + 1);
    if (target_name.empty()) {
        return;
    }
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(path_for_windows(target + ".tmp*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        // The search gave names that begin with the target's name, compared
        // as Windows compares names; the rest must be what a temporary
        // file's name adds to it.
        const std::string name = wide_to_utf8(found.cFileName);
        constexpr std::size_t ADDED = 20;  // ".tmp" and sixteen digits
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && name.size() > ADDED &&
            is_temporary_name_of(name, std::string_view(name).substr(0, name.size() - ADDED))) {
            // DeleteFile removes a link itself, never what it points to.
            DeleteFileW((path_for_windows(folder) + found.cFileName).c_str());
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

std::FILE* open_log_file(const std::string& path, bool append) {
    // Opened without truncation and with the reparse point itself, then
    // checked through the handle: a check by name first would leave a gap
    // in which a link could be put in place.
    UniqueHandle file(CreateFileW(path_for_windows(path).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        set_errno_from(GetLastError());
        return nullptr;
    }
    if (is_reparse_point(file.get())) {
        errno = ELOOP;
        return nullptr;
    }
    // Only a file on disk is a log: a device or pipe behind the name is
    // refused, as a directory is.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        errno = ENXIO;
        return nullptr;
    }
    if (!append && !SetEndOfFile(file.get())) {
        set_errno_from(GetLastError());
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), append ? (_O_APPEND | _O_TEXT) : _O_TEXT);
    if (fd < 0) {
        return nullptr;
    }
    file.release();
    std::FILE* stream = _fdopen(fd, append ? "a" : "w");
    if (stream == nullptr) {
        _close(fd);
    }
    return stream;
}

ReadResult read_regular_file(const std::string& path, std::size_t max_bytes, std::string& bytes) {
    bytes.clear();
    // Links are followed, as for any file read; FILE_FLAG_BACKUP_SEMANTICS
    // lets a directory be opened so that it is refused below like a device.
    UniqueHandle file(CreateFileW(path_for_windows(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        return ReadResult::not_opened;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ReadResult::not_regular;
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const auto read_piece = [&file](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, static_cast<DWORD>(std::min<std::size_t>(capacity, MAXDWORD)), &got, nullptr)) {
            return std::nullopt;
        }
        return got;
    };
    return read_bounded(size, max_bytes, read_piece, bytes);
}

void guard_standard_streams() {}

std::string legacy_text_to_utf8(std::string_view bytes) { return wide_to_utf8(to_wide(bytes, CP_ACP, 0)); }

}  // namespace platform
