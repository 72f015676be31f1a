#include "inventory/enumeration.h"

#include <cstdio>
#include <string>

#include "output.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "program_state.h"
#include "inventory/vendor_tools.h"

namespace {

constexpr std::string_view ADAPTER_MARK = "pci_cr";

}  // namespace

int enumerate_adapters() {
    auto listing = platform::OutputPipe::open(status_listing_command(), platform::ErrorOutput::Separate);
    if (!listing) {
        std::fputs("\n In popen for ravuvido pipe calls fail, \t\t\t\t or cannot allocate memory. \n\n", stderr);
        return 0;
    }

    print_message("List of Mellanox IB Adapters detected on the Server.....\n");
    platform::LineReader reader(*listing);
    std::string line;
    int ignored = 0;
    while (reader.next_line(line)) {
        if (line.find(ADAPTER_MARK) == std::string::npos) {
            continue;
        }
        if (program_state.adapter_count >= MAX_ADAPTERS) {
            ++ignored;
            continue;
        }
        const auto slot = static_cast<std::size_t>(program_state.adapter_count);
        program_state.adapter_names[slot] = line;
        ++program_state.adapter_count;
        print_message(compose("[%d] %s\n", program_state.adapter_count, line.c_str()));
    }
    listing->close();

    if (ignored > 0) {
        print_message(compose("%d further adapter line(s) ignored: at most %d adapters are handled in one run\n",
                              ignored, MAX_ADAPTERS));
    }
    if (program_state.adapter_count > 0) {
        return 1;
    }
    print_message("No Mellanox network device has been detected\n");
    return 0;
}
