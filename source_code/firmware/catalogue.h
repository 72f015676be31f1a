#pragma once
// Deployment data: the image files delivered with the utility, each with the
// board PSID it is built for. Replace the table when the delivered images
// change.

#include <array>
#include <string_view>

#include "bounds.h"

struct ImageFile {
    std::string_view file_name;
    std::string_view psid;  // the board PSID the image carries
};

extern const std::array<ImageFile, IMAGE_COUNT> IMAGE_FILES;
