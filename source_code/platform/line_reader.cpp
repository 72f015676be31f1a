#include "platform/line_reader.h"

namespace platform {

LineReader::LineReader(ByteSource& source, std::size_t max_piece) : source_(source), max_piece_(max_piece) {}

bool LineReader::fill() {
    if (at_end_) {
        return false;
    }
    if (begin_ > 0) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
    }
    const std::size_t got = source_.read_some(buffer_.data() + end_, buffer_.size() - end_);
    if (got == 0) {
        at_end_ = true;
        return false;
    }
    end_ += got;
    return true;
}

bool LineReader::next_line(std::string& line) {
    line.clear();
    while (line.size() < max_piece_) {
        if (begin_ == end_ && !fill()) {
            break;
        }
        const char c = buffer_[begin_];
        if (c == '\r') {
            // Text mode: a carriage return right before a line feed is
            // dropped. Look ahead, reading more when it ends the buffer.
            if (begin_ + 1 == end_) {
                fill();
            }
            if (begin_ + 1 < end_ && buffer_[begin_ + 1] == '\n') {
                ++begin_;
                continue;
            }
        }
        ++begin_;
        line.push_back(c);
        if (c == '\n') {
            return true;
        }
    }
    return !line.empty();
}

}  // namespace platform
