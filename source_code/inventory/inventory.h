#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vendor_tools.h"

struct ProgramState;

// Runs one query of the flash tool for `target` and extracts the value of
// the first line holding `key`. Sets `value` only when that line yields at
// least one character (line feed included). Returns 1 then, else 0. When
// `stopped` is given, it is set to whether the tool was stopped at its time
// limit before it printed a line holding `key`.
int query_fw_property(const ProgramState& state, const std::string& target, std::optional<std::string>& value,
                      std::string_view key, QueryTarget kind, bool* stopped = nullptr);

// Fills the firmware of every entry of state.adapters (cutting each
// name at its line feed first). After a query of an adapter or image file
// that was stopped at its time limit, its further queries are not run: a
// tool that hangs for one property hangs for the next. Returns 1 when at least one adapter has both
// PSID and FW Version, else 0.
int query_adapters(ProgramState& state);

// Fills state.images, one record per catalogue entry in use.
// Returns 1 when at least one image has both PSID and FW Version, else 0.
int query_images(ProgramState& state);
