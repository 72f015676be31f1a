#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What matching found for one adapter.
struct FirmwareMatch {
    bool found = false;      // an image with the adapter's PSID exists
    std::string image_name;  // its catalogue file name (empty when not found)
    std::string installed;   // the adapter's firmware version
    std::string available;   // the image's firmware version
    bool newer = false;      // available is newer than installed
    bool same = false;       // available is the installed version
};

// Pairs adapter `adapter_index` of program_state.adapters with the first
// catalogue image of the same PSID and shows the two versions side by side.
// Changes nothing in the run's record (record_match does that). Not found
// when no image has the PSID, or when the adapter has no PSID or no version,
// or the index is outside the adapters; each case prints why.
FirmwareMatch match_firmware(int adapter_index);

// Records a match in the run's record, the one place that does: on a match
// available_versions[adapter_index] takes the image's version,
// newer_available becomes 1 when the image is newer and same_version_found
// 1 when it is the same (neither is cleared otherwise: the callers clear
// them before each adapter); without a match newer_available becomes 0 and
// the rest stays.
void record_match(int adapter_index, const FirmwareMatch& match);
