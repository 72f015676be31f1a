#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter.h"
#include "firmware/catalogue.h"
#include "vendor_tools.h"

struct MessageSink;

// Runs one query of the flash tool through `tools` for `target` and extracts
// the value of the first line holding `key`. Sets `value` only when that
// line yields at least one character (line feed included), and returns
// whether it did. When `stopped` is given, it is set to whether the tool was
// stopped at its time limit before it printed a line holding `key`.
bool query_fw_property(const MessageSink& output, VendorTools& tools, const std::string& target,
                       std::optional<std::string>& value, std::string_view key, QueryTarget kind,
                       bool* stopped = nullptr);

// Fills the firmware of every entry of `adapters` (cutting each name at its
// line feed first). After a query of an adapter or image file that was
// stopped at its time limit, its further queries are not run: a tool that
// hangs for one property hangs for the next. Returns whether at least one
// adapter has both PSID and FW Version.
bool query_adapters(const MessageSink& output, VendorTools& tools, std::vector<Adapter>& adapters);

// Fills `images` with one record per entry of `image_files`, in its order.
// Returns whether at least one image has both PSID and FW Version.
bool query_images(const MessageSink& output, VendorTools& tools, std::span<const ImageFile> image_files,
                  std::vector<FirmwareInfo>& images);
