// Prints the image catalogue compiled into corvan, one image a line: the
// file name, a blank, the board PSID it carries. Benchmarks and demos build
// their simulated servers from it instead of reading the source.

#include <cstdio>
#include <string>

#include "firmware/catalogue.h"

int main() {
    for (std::size_t i = 0; i < IMAGE_FILES.size(); ++i) {
        const std::string file(IMAGE_FILES[i]);
        const std::string psid(BOARD_PSIDS[i]);
        std::printf("%s %s\n", file.c_str(), psid.c_str());
    }
    return 0;
}
