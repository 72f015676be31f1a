#pragma once
// Where bytes of a tool's output come from; lets the line reader be tested
// without a process.

#include <cstddef>

namespace platform {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `capacity` bytes into `buffer`. Returns the number read,
    // 0 at the end of the output.
    virtual std::size_t read_some(char* buffer, std::size_t capacity) = 0;
};

}  // namespace platform
