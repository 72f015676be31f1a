#include "inventory/enumeration.h"

#include <cstdio>
#include <string>
#include <utility>

#include "output.h"
#include "program_state.h"
#include "inventory/vendor_tools.h"

namespace {

constexpr std::string_view ADAPTER_MARK = "pci_cr";

}  // namespace

int enumerate_adapters(ProgramState& state) {
    // The heading stands before the first adapter line, once the listing runs.
    bool heading_shown = false;
    const auto show_heading = [&heading_shown, &state] {
        if (!heading_shown) {
            heading_shown = true;
            print_message(state, "List of Mellanox IB Adapters detected on the Server.....\n");
        }
    };
    int ignored = 0;
    const bool started = state.vendor_tools->listing(status_listing_command(), [&](const std::string& line) {
        show_heading();
        if (line.find(ADAPTER_MARK) == std::string::npos) {
            return true;
        }
        if (state.adapters.size() >= static_cast<std::size_t>(MAX_ADAPTERS)) {
            ++ignored;
            return true;
        }
        Adapter adapter;
        adapter.name = line;
        state.adapters.push_back(std::move(adapter));
        print_message(state, compose("[%d] %s\n", static_cast<int>(state.adapters.size()), line.c_str()));
        return true;
    });
    if (!started) {
        std::fputs("\n In popen for ravuvido pipe calls fail, \t\t\t\t or cannot allocate memory. \n\n", stderr);
        return 0;
    }
    show_heading();

    if (ignored > 0) {
        print_message(state, compose("%d further adapter line(s) ignored: at most %d adapters are handled in one run\n",
                                     ignored, MAX_ADAPTERS));
    }
    if (!state.adapters.empty()) {
        return 1;
    }
    print_message(state, "No Mellanox network device has been detected\n");
    return 0;
}
