#pragma once
// The check every adapter name passes before it goes into a tool command.

#include <optional>
#include <string>
#include <string_view>

struct MessageSink;

// Returns the name trimmed of surrounding blanks (spaces and tabs), or
// nothing when the trimmed name is empty, begins with "-", or holds a
// character outside A-Z a-z 0-9 _ . : / \ -.
std::optional<std::string> checked_device_name(std::string_view raw_name);

// Checks a name and, when it is refused, prints a message naming it (through
// print_message). Returns the name to use in a command, or nothing.
std::optional<std::string> device_name_for_command(const MessageSink& output, std::string_view raw_name);
