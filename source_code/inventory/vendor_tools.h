#pragma once
// The vendor tools' names and the argument vectors of their commands.

#include <string>
#include <string_view>

#include "platform/process.h"

inline constexpr std::string_view STATUS_TOOL = "mst.exe";
inline constexpr std::string_view FLASH_TOOL = "ravuvido.exe";

enum class QueryTarget { Device, Image };

// "mst.exe status"
platform::CommandWords status_listing_command();
// "ravuvido.exe -d NAME q" or "ravuvido.exe -i FILE q"; the caller merges
// standard error into the output that is read.
platform::CommandWords query_command(QueryTarget target, const std::string& name);
// "ravuvido.exe -d NAME -y -i FILE b" (interactive) or
// "ravuvido.exe -d NAME -s -y -i FILE b" (silent).
platform::CommandWords burn_command(const std::string& device, const std::string& image, bool silent);
