#pragma once

#include <cstdint>
#include <string>

// Pairs adapter `adapter_index` with the first catalogue image of the same
// PSID. On a match: copies the image's file name into `image_name`, shows
// the versions, records the image's version in available_versions, sets
// `newer` to 1 when the image is newer and same_version_found to 1 when it is
// the same, and returns 1. Without a match (or when the adapter has no PSID
// or no version): `newer` = 0, returns 0.
int match_firmware(int adapter_index, std::string& image_name, std::int32_t& newer);
