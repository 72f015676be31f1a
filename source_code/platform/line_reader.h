#pragma once
// Reads a tool's output the way a C text stream read with fgets into a
// TEXT_BUFFER_SIZE buffer would: line by line, a line longer than
// MAX_TEXT_LENGTH characters in pieces of at most that many, and a carriage
// return right before a line feed dropped on every platform.

#include <array>
#include <cstddef>
#include <string>

#include "bounds.h"
#include "platform/byte_source.h"

namespace platform {

class LineReader {
public:
    explicit LineReader(ByteSource& source, std::size_t max_piece = MAX_TEXT_LENGTH);

    // Fills `line` with the next piece: the characters up to and including
    // the next line feed, or max_piece characters, or what is left before the
    // end of the output. Returns false, with `line` empty, once the output has
    // ended.
    bool next_line(std::string& line);

private:
    bool fill();

    ByteSource& source_;
    std::size_t max_piece_;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

}  // namespace platform
