#include "platform/files.h"
#include "platform/interrupts.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/bounded_read.h"
#include "platform/file_descriptor_posix.h"

namespace platform {

namespace {

// Tries with fresh names before giving up: a clash means another writer or
// a planted name, and either is rare enough that a few tries settle it.
constexpr int TEMPORARY_NAME_TRIES = 16;

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A new name beside `target`; the descriptor is open on the new file.
FileDescriptor create_temporary(const std::string& target, std::string& temporary) {
    for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
        temporary = target + ".tmp" + unpredictable_suffix();
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            return FileDescriptor(fd);
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return FileDescriptor();
}

// Makes the rename itself durable. Best effort: some file systems refuse
// to sync a folder, and the content is on disk already.
void sync_folder(const std::string& path) {
    const FileDescriptor folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        (void)::fsync(folder.get());
    }
}

constexpr std::array<char16_t, 32> WINDOWS_1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

bool replace_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool is_plain_file(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

ReplaceResult replace_file_contents(const std::string& target, std::string_view content) {
    std::string temporary;
    FileDescriptor file;
    {
        // Made and recorded together, so an interrupt removes it.
        const InterruptHold hold;
        file = create_temporary(target, temporary);
        if (file.get() < 0) {
            return ReplaceResult::not_written;
        }
        record_temporary_file(temporary);
    }
    // Gone, one way or the other, and no longer recorded when this ends.
    const auto finish = [&temporary](bool moved) {
        const InterruptHold hold;
        if (!moved) {
            ::unlink(temporary.c_str());
        }
        forget_temporary_file();
        return moved;
    };
    const bool written = write_all(file.get(), content) && ::fsync(file.get()) == 0;
    const bool closed = ::close(file.release()) == 0;
    if (!written || !closed) {
        finish(false);
        return ReplaceResult::not_written;
    }
    // rename replaces a link at `target` by the file; it never follows it.
    if (!finish(::rename(temporary.c_str(), target.c_str()) == 0)) {
        return ReplaceResult::not_moved;
    }
    sync_folder(target);
    return ReplaceResult::replaced;
}

void remove_stale_temporaries(const std::string& target) {
    const std::size_t slash = target.find_last_of('/');
    const std::string target_name = slash == std::string::npos ? target : target.substr(slash + 1);
    const FileDescriptor folder(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || target_name.empty()) {
        return;
    }
    // The listing gets a descriptor of its own: closedir closes it.
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        // unlinkat without AT_REMOVEDIR never removes a directory, and
        // removes a link itself.
        if (is_temporary_name_of(entry->d_name, target_name)) {
            ::unlinkat(folder.get(), entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

namespace {

// Opens an existing log, or creates it with exactly `mode`. O_NONBLOCK: a
// FIFO at the name would otherwise hold the open until a reader came.
FileDescriptor open_or_create(const std::string& path, mode_t mode) {
    constexpr int FLAGS = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    for (;;) {
        FileDescriptor fd(::open(path.c_str(), FLAGS | O_CREAT | O_EXCL, mode));
        if (fd.get() >= 0) {
            // The umask narrows the mode of a new file; the log's mode is
            // the program's to choose.
            if (::fchmod(fd.get(), mode) != 0) {
                return FileDescriptor();
            }
            return fd;
        }
        if (errno != EEXIST) {
            return fd;
        }
        fd = FileDescriptor(::open(path.c_str(), FLAGS));
        // Removed between the two opens: create it after all.
        if (fd.get() >= 0 || errno != ENOENT) {
            return fd;
        }
    }
}

}  // namespace

std::FILE* open_log_file(const std::string& path, bool append) {
    FileDescriptor fd = open_or_create(path, 0644);
    if (fd.get() < 0) {
        return nullptr;
    }
    // Checked through the open descriptor, then emptied: a FIFO, a device
    // or a socket is refused as a directory is, untouched.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        errno = ENXIO;
        return nullptr;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, (flags & ~O_NONBLOCK) | (append ? O_APPEND : 0)) != 0) {
        return nullptr;
    }
    if (!append && ::ftruncate(fd.get(), 0) != 0) {
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd.get(), append ? "a" : "w");
    if (stream != nullptr) {
        fd.release();
    }
    return stream;
}

ReadResult read_regular_file(const std::string& path, std::size_t max_bytes, std::string& bytes) {
    bytes.clear();
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        return ReadResult::not_opened;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return ReadResult::not_opened;
    }
    if (!S_ISREG(info.st_mode)) {
        return ReadResult::not_regular;
    }
    if (info.st_size < 0) {
        return ReadResult::too_large;
    }
    const auto read_piece = [&fd](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
        for (;;) {
            const ssize_t got = ::read(fd.get(), buffer, capacity);
            if (got >= 0) {
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) {
                return std::nullopt;
            }
        }
    };
    return read_bounded(static_cast<std::uint64_t>(info.st_size), max_bytes, read_piece, bytes);
}

void guard_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // open gives the lowest free number, which is this one.
        const int null_device = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_device >= 0 && null_device != fd) {
            ::close(null_device);
        }
    }
}

std::string legacy_text_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        if (b >= 0x80 && b < 0xA0) {
            append_utf8(out, WINDOWS_1252_HIGH[b - 0x80]);
        } else {
            append_utf8(out, b);
        }
    }
    return out;
}

}  // namespace platform
