#pragma once
// File operations whose safe or atomic form differs by platform. The two
// implementations are files_posix.cpp and files_win32.cpp.
//
// Paths are UTF-8 (see command_line.h). On Windows every function here hands
// them to the W functions as UTF-16, so no character is lost to the ANSI
// code page on the way to the file system.

#include <cstdio>
#include <string>

namespace platform {

// std::fopen with a UTF-8 path; `mode` as for std::fopen. Returns null with
// errno set when the open fails. The caller owns the stream.
std::FILE* open_file(const std::string& path, const char* mode);

// Removes the file at `path`. Returns false when there was none to remove or
// it could not be removed.
bool remove_file(const std::string& path);

// Moves the file `from` to `to`, replacing a file that exists there in one
// step, so that a reader of `to` sees either the old or the new content.
// Returns false (and leaves both paths as they were) when the move fails,
// for example when `to` is a directory or lies on another volume.
bool replace_file(const std::string& from, const std::string& to);

// True when `path` names a regular file itself: not a directory, a device,
// or a link (a symbolic link on POSIX, a reparse point on Windows), which is
// not followed.
bool is_plain_file(const std::string& path);

// The id of this process; with a per-process counter it makes a temporary
// file name that no other run can be using at the same time.
unsigned long current_process_id();

}  // namespace platform
