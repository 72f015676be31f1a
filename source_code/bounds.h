#pragma once
// The bounds the program's behaviour depends on: the longest texts and the
// most entries of its tables. Every text and table is bounded by one of
// these, and the bound is enforced where it is filled.

#include <cstddef>
#include <string>
#include <string_view>

// Every line, message, command, path and value text holds at most
// TEXT_BUFFER_SIZE - 1 characters.
inline constexpr std::size_t TEXT_BUFFER_SIZE = 9000;
inline constexpr std::size_t MAX_TEXT_LENGTH = TEXT_BUFFER_SIZE - 1;

// Entries of the adapter table.
inline constexpr int MAX_ADAPTERS = 50;

// Entries of the image catalogue.
inline constexpr int IMAGE_COUNT = 14;

// One property value read from the flash tool: at most 49 characters.
inline constexpr std::size_t VALUE_BUFFER_SIZE = 50;
inline constexpr std::size_t MAX_VALUE_LENGTH = VALUE_BUFFER_SIZE - 1;

// `text` cut to what a TEXT_BUFFER_SIZE buffer holds.
inline std::string bounded_text(std::string_view text) { return std::string(text.substr(0, MAX_TEXT_LENGTH)); }
