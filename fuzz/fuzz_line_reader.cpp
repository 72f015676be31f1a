// The line reader over output that arrives in chunks whose sizes come from
// the input too, read once with a small maximum piece and once with the
// default. Invariants: the pieces put together give the output with every
// carriage return that stands right before a line feed removed; no piece is
// empty or longer than the maximum; a line feed only ends a piece; a piece
// that ends neither in a line feed nor the output has exactly the maximum
// size; after the end the reader stays at the end.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "bounds.h"
#include "platform/line_reader.h"

namespace {

constexpr std::size_t MAX_SMALL_PIECE = 64;
// Larger than the reader's buffer, so a chunk can also fill it up.
constexpr std::size_t MAX_CHUNK = 16384;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Hands out the chunks in order; a read asks for at most `capacity` bytes,
// so a chunk may take several reads. Never returns 0 before the end.
class ChunkSource final : public platform::ByteSource {
public:
    explicit ChunkSource(const std::vector<std::string>& chunks) : chunks_(chunks) {}

    std::size_t read_some(char* buffer, std::size_t capacity) override {
        require(capacity > 0, "the reader asks for at least one byte");
        while (chunk_ < chunks_.size() && offset_ == chunks_[chunk_].size()) {
            ++chunk_;
            offset_ = 0;
        }
        if (chunk_ == chunks_.size()) {
            return 0;
        }
        const std::size_t count = std::min(capacity, chunks_[chunk_].size() - offset_);
        std::memcpy(buffer, chunks_[chunk_].data() + offset_, count);
        offset_ += count;
        return count;
    }

private:
    const std::vector<std::string>& chunks_;
    std::size_t chunk_ = 0;
    std::size_t offset_ = 0;
};

std::string without_cr_before_lf(const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        result += text[i];
    }
    return result;
}

void read_all(const std::vector<std::string>& chunks, const std::string& expected, std::size_t max_piece,
              bool default_piece) {
    ChunkSource source(chunks);
    platform::LineReader reader = default_piece ? platform::LineReader(source) : platform::LineReader(source, max_piece);
    std::string joined;
    std::string piece;
    bool previous_was_short = false;
    while (reader.next_line(piece)) {
        require(!previous_was_short, "only the last piece ends without line feed below the maximum");
        require(!piece.empty(), "no empty piece");
        require(piece.size() <= max_piece, "piece within the maximum");
        const std::size_t line_feed = piece.find('\n');
        require(line_feed == std::string::npos || line_feed + 1 == piece.size(), "a line feed only at the end");
        previous_was_short = line_feed == std::string::npos && piece.size() < max_piece;
        joined += piece;
    }
    require(piece.empty(), "the end gives an empty line");
    require(!reader.next_line(piece) && piece.empty(), "the end stays the end");
    require(joined == expected, "pieces give the output without CR before LF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const auto small_piece = provider.ConsumeIntegralInRange<std::size_t>(1, MAX_SMALL_PIECE);
    std::vector<std::string> chunks;
    std::string output;
    while (provider.remaining_bytes() > 0) {
        const auto chunk_size = provider.ConsumeIntegralInRange<std::size_t>(1, MAX_CHUNK);
        std::string chunk = provider.ConsumeBytesAsString(chunk_size);
        if (chunk.empty()) {
            break;
        }
        output += chunk;
        chunks.push_back(std::move(chunk));
    }
    const std::string expected = without_cr_before_lf(output);
    read_all(chunks, expected, small_piece, false);
    read_all(chunks, expected, MAX_TEXT_LENGTH, true);
    return 0;
}
