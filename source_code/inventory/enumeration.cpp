#include "inventory/enumeration.h"

#include <cstdio>
#include <string>
#include <utility>

#include "output.h"
#include "bounds.h"
#include "inventory/linux_listing.h"
#include "inventory/vendor_tools.h"
#include "safe_text.h"

namespace {

constexpr std::string_view ADAPTER_MARK = "pci_cr";

}  // namespace

bool enumerate_adapters(const MessageSink& output, VendorTools& tools, std::vector<Adapter>& adapters,
                        ToolForms forms) {
    // The heading stands before the first adapter line, once the listing runs.
    bool heading_shown = false;
    const auto show_heading = [&heading_shown, &output] {
        if (!heading_shown) {
            heading_shown = true;
            print_message(output, "List of Mellanox IB Adapters detected on the Server.....\n");
        }
    };
    int ignored = 0;
    const auto take_adapter = [&](const std::string& name) {
        if (adapters.size() >= static_cast<std::size_t>(MAX_ADAPTERS)) {
            ++ignored;
            return;
        }
        Adapter adapter;
        adapter.name = name;
        adapters.push_back(std::move(adapter));
        print_message(output, compose("[%d] %s\n", static_cast<int>(adapters.size()), safe_lines(name).c_str()));
    };
    // A configuration device of the Linux listing is an adapter only when no
    // direct-access device, listed before or after it, reaches the same
    // adapter: its adapters are known once the listing has ended.
    LinuxListing linux_listing;
    const bool started = tools.listing(status_listing_command(forms), [&](const std::string& line) {
        show_heading();
        if (forms == ToolForms::linux_server) {
            linux_listing.add_line(line);
        } else if (line.find(ADAPTER_MARK) != std::string::npos) {
            take_adapter(line);
        }
        return true;
    });
    if (!started) {
        std::fputs("\n In popen for ravuvido pipe calls fail, \t\t\t\t or cannot allocate memory. \n\n", stderr);
        return false;
    }
    show_heading();
    for (const std::string& name : linux_listing.adapters()) {
        take_adapter(name);
    }

    if (ignored > 0) {
        print_message(output, compose("%d further adapter line(s) ignored: at most %d adapters are handled in one run\n",
                                      ignored, MAX_ADAPTERS));
    }
    if (!adapters.empty()) {
        return true;
    }
    print_message(output, "No Mellanox network device has been detected\n");
    return false;
}
