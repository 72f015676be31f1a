#include "inventory/property_value.h"

#include "bounds.h"

ExtractedValue extract_property_value(std::string_view line, std::string_view key) {
    ExtractedValue result;
    const std::size_t start = key.size() + 1;
    if (line.size() <= start) {
        return result;
    }
    for (const char c : line.substr(start)) {
        if (c == ' ') {
            continue;
        }
        result.value.push_back(c);
        ++result.characters_taken;
    }
    if (!result.value.empty() && result.value.back() == '\n') {
        result.value.pop_back();
    }
    if (result.value.size() > MAX_VALUE_LENGTH) {
        result.value.resize(MAX_VALUE_LENGTH);
    }
    return result;
}

bool line_has_key(std::string_view line, std::string_view key) {
    return line.find(key) != std::string_view::npos;
}
