// Prints the image catalogue compiled into corvan, one image a line: the
// file name, a blank, the board PSID it carries. Benchmarks and demos build
// their simulated servers from it instead of reading the source.

#include <cstdio>
#include <string>

#include "firmware/catalogue.h"

int main() {
    for (const ImageFile& image : IMAGE_FILES) {
        const std::string file(image.file_name);
        const std::string psid(image.psid);
        std::printf("%s %s\n", file.c_str(), psid.c_str());
    }
    return 0;
}
