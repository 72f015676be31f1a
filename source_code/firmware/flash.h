#pragma once

#include <string>

// Asks or decides whether to burn `image_name` into adapter `adapter_index`
// and burns it. Returns 1 only when the burn ran and the tool ended with
// status 0.
int flash_firmware(int adapter_index, const std::string& image_name);
