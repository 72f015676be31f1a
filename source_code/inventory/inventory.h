#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vendor_tools.h"

struct ProgramState;

// Runs one query of the flash tool for `target` and extracts the value of
// the first line holding `key`. Sets `value` only when that line yields at
// least one character (line feed included). Returns 1 then, else 0.
int query_fw_property(const ProgramState& state, const std::string& target, std::optional<std::string>& value,
                      std::string_view key, QueryTarget kind);

// Fills the firmware of every entry of state.adapters (cutting each
// name at its line feed first). Returns 1 when at least one adapter has both
// PSID and FW Version, else 0.
int query_adapters(ProgramState& state);

// Fills state.images, one record per catalogue entry in use.
// Returns 1 when at least one image has both PSID and FW Version, else 0.
int query_images(ProgramState& state);
