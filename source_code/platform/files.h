#pragma once
// File operations whose atomic form differs by platform. The two
// implementations are files_posix.cpp and files_win32.cpp.

#include <string>

namespace platform {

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
