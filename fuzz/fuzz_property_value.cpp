// One output line of the flash tool against each key the inventory asks
// for. Invariants: the value holds at most MAX_VALUE_LENGTH characters and
// no blank, and both functions agree with a plain reference.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bounds.h"
#include "inventory/property_value.h"

namespace {

constexpr std::string_view KEYS[] = {"PSID", "FW Version", "Device ID"};

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Every non-blank character after the key's room, as taken before any cut.
std::string taken_reference(std::string_view line, std::string_view key) {
    std::string taken;
    if (line.size() <= key.size() + 1) {
        return taken;
    }
    for (std::size_t i = key.size() + 1; i < line.size(); ++i) {
        if (line[i] != ' ') {
            taken += line[i];
        }
    }
    return taken;
}

bool holds_key(std::string_view line, std::string_view key) {
    for (std::size_t at = 0; at + key.size() <= line.size(); ++at) {
        if (line.compare(at, key.size(), key) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    for (const std::string_view key : KEYS) {
        require(line_has_key(line, key) == holds_key(line, key), "line_has_key finds the key anywhere");

        const ExtractedValue extracted = extract_property_value(line, key);
        require(extracted.value.size() <= MAX_VALUE_LENGTH, "value at most MAX_VALUE_LENGTH");
        require(extracted.value.find(' ') == std::string::npos, "no blank in the value");

        const std::string taken = taken_reference(line, key);
        require(extracted.characters_taken == taken.size(), "characters_taken counts what was taken");
        std::string expected = taken;
        if (!expected.empty() && expected.back() == '\n') {
            expected.pop_back();
        }
        expected.resize(std::min(expected.size(), MAX_VALUE_LENGTH));
        require(extracted.value == expected, "value is the taken text, line feed dropped, cut");
    }
    return 0;
}
