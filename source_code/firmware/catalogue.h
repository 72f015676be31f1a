#pragma once
// Deployment data: the image files delivered with the utility and the board
// PSIDs it is built for. Replace both tables together when the delivered
// images change; BOARD_PSIDS[i] is the PSID that IMAGE_FILES[i] carries.

#include <array>
#include <string_view>

#include "buffer_sizes.h"

extern const std::array<std::string_view, IMAGE_COUNT> IMAGE_FILES;
extern const std::array<std::string_view, IMAGE_COUNT> BOARD_PSIDS;
