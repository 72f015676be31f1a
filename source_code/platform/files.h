#pragma once
// Files and standard streams, where the safe form differs by platform. The
// two implementations are files_posix.cpp and files_win32.cpp.
//
// Paths are the program's own texts. On Windows they are turned into UTF-16
// for the W functions: read as UTF-8 when they are valid UTF-8, else as text
// of the ANSI code page (the form the command line arrives in).

#include <cstdio>
#include <string>
#include <string_view>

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

// True when a directory stands at `path` itself, which no move of a file
// can replace. A link to one is not a directory on POSIX (a rename replaces
// the link); on Windows a directory link or junction is.
bool is_directory(const std::string& path);

// True when `name` (a file name, no folder) is one replace_file_contents
// gives a temporary file of a target named `target_name`.
bool is_temporary_name_of(std::string_view name, std::string_view target_name);

// Sixteen hexadecimal digits from the system's entropy source, for names
// of temporary files that another process cannot guess in advance.
std::string unpredictable_suffix();

enum class ReplaceResult {
    replaced,     // `target` now names a file with exactly the new content
    not_written,  // no temporary file could be made or filled; `target` untouched
    not_moved,    // the temporary file was written but could not replace `target`
};

// Writes `content` to a new file and moves it over `target` in one step, so a
// reader of `target` sees either the old or the new content, never a part.
// The new file is created exclusively under an unpredictable name in the
// folder of `target` (a link or file planted under that name makes the
// create fail; it is never opened or followed), with mode 0644 on POSIX, and
// is flushed to disk before the move. On any failure it is removed. A link
// at `target` itself is replaced by the new file; what it pointed to is left
// alone.
ReplaceResult replace_file_contents(const std::string& target, std::string_view content);

// Removes what a replace_file_contents of `target` cut short (a process
// killed while it wrote) left behind: the files in the folder of `target`
// named as its temporary files are, `target` plus ".tmp" and sixteen
// hexadecimal digits. A directory of that name stays; a link is removed
// itself, never what it points to. Call it only while the run lock is held:
// another run's write in progress would lose its file.
void remove_stale_temporaries(const std::string& target);

// Opens the log at `path` for writing: appended to when `append` is true,
// emptied first otherwise; created when missing. A link (POSIX) or reparse
// point (Windows) at `path` itself is never followed: the open fails.
// Returns null on failure with errno set (ELOOP for a link). The stream is
// in text mode, as std::fopen would give it; the caller owns it.
std::FILE* open_log_file(const std::string& path, bool append);

enum class ReadResult {
    read,             // `bytes` holds the whole file
    not_opened,       // missing, no right to read, or any other open failure
    not_regular,      // a directory, device, FIFO or socket: nothing was read
    too_large,        // longer than the caller's limit: nothing is kept
    read_failed,      // opened, but reading failed part way
};

// Reads the regular file at `path` whole into `bytes`. The path is only ever
// a file name: "-" is the file of that name and a URI is a file name too.
// Opening never blocks (a FIFO is refused, not waited on) and never starts
// a device; the file is checked to be regular after it is opened, through
// the open handle. A file longer than `max_bytes` is refused.
ReadResult read_regular_file(const std::string& path, std::size_t max_bytes, std::string& bytes);

// Makes the console safe to lose, once at start: on POSIX a standard
// descriptor (0, 1 or 2) that is closed is opened on the null device, so
// that no file opened later, such as the log, can take its place. (That a
// write to a closed pipe only fails is interrupts.h's: SIGPIPE is ignored.)
// Nothing needs doing on Windows, where files never get a standard handle's
// number.
void guard_standard_streams();

// Bytes of the system's legacy code page as UTF-8: on Windows the ANSI code
// page, elsewhere Windows-1252 (whose five unassigned bytes map to the C1
// control of the same number, as Windows maps them). Used for texts that
// are not UTF-8.
std::string legacy_text_to_utf8(std::string_view bytes);

}  // namespace platform
