#pragma once

#include <span>
#include <string>
#include <vector>

#include "adapter.h"
#include "firmware/catalogue.h"

struct MessageSink;

// What matching found for one adapter.
struct FirmwareMatch {
    bool found = false;      // an image with the adapter's PSID exists
    std::string image_name;  // its catalogue file name (empty when not found)
    std::string installed;   // the adapter's firmware version
    std::string available;   // the image's firmware version
    bool newer = false;      // available is newer than installed
    bool same = false;       // available is the installed version
};

// Pairs `adapter` with the first of `images` (what the queries found of
// each entry of `image_files`, in its order) of the same PSID and shows the
// two versions side by side. Changes nothing (record_match does that). Not found when no image has the PSID, or
// when the adapter has no PSID or no version; each case prints why.
FirmwareMatch match_firmware(const MessageSink& output, std::span<const ImageFile> image_files,
                             const std::vector<FirmwareInfo>& images, const Adapter& adapter);

// Records a match in the adapter's entry, the one place that does: on a
// match available_version takes the image's version and same_version tells
// whether it is the installed one; without a match nothing changes.
void record_match(Adapter& adapter, const FirmwareMatch& match);
