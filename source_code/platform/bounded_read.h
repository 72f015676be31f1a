#pragma once
// The size bound of read_regular_file (files.h), the same on every
// platform. Used by files_posix.cpp and files_win32.cpp only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/files.h"

namespace platform {

// The platform's half: reads at most `capacity` bytes of the open file into
// `buffer` and returns how many (0 at its end), or nothing when reading
// fails.
using ReadPiece = std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>;

// Reads an open regular file whose handle gives its size as `size` whole
// into `bytes`, through `read_piece`. A file longer than `max_bytes`, when
// opened or while read, is too_large; `bytes` is left empty unless the
// result is ReadResult::read.
ReadResult read_bounded(std::uint64_t size, std::size_t max_bytes, const ReadPiece& read_piece, std::string& bytes);

}  // namespace platform
