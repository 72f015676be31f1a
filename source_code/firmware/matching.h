#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "adapter.h"

struct ProgramState;

// What matching found for one adapter.
struct FirmwareMatch {
    bool found = false;      // an image with the adapter's PSID exists
    std::string image_name;  // its catalogue file name (empty when not found)
    std::string installed;   // the adapter's firmware version
    std::string available;   // the image's firmware version
    bool newer = false;      // available is newer than installed
    bool same = false;       // available is the installed version
};

// Pairs `adapter` with the first image of state.images of the same
// PSID and shows the two versions side by side. Changes nothing in the run's
// record (record_match does that). Not found when no image has the PSID, or
// when the adapter has no PSID or no version; each case prints why.
FirmwareMatch match_firmware(const ProgramState& state, const Adapter& adapter);

// Records a match in the adapter's entry, the one place that does: on a
// match available_version takes the image's version and same_version tells
// whether it is the installed one; without a match nothing changes.
void record_match(Adapter& adapter, const FirmwareMatch& match);
