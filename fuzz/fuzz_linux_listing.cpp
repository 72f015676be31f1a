// A Linux status listing, split into lines as the line reader hands them
// over. Invariants: every adapter is the path of a device line of the
// listing, with a line feed exactly when that line had one; no two
// adapters come from one device line; a direct-access device is always an
// adapter.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/linux_listing.h"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }

    LinuxListing listing;
    std::multiset<std::string> devices;  // as an adapter slot would hold each
    std::size_t direct_access = 0;
    for (const std::string_view line : lines) {
        listing.add_line(line);
        if (const auto path = listed_mst_device(line)) {
            require(path->starts_with("/dev/mst/"), "a device is a path under /dev/mst/");
            require(path->find_first_of(" \t\n") == std::string::npos, "a device path is one word");
            devices.insert(line.ends_with('\n') ? *path + "\n" : *path);
            if (path->substr(9).find("pci_cr") != std::string::npos) {
                ++direct_access;
            }
        }
    }
    const std::vector<std::string> adapters = listing.adapters();
    require(adapters.size() <= devices.size(), "at most one adapter per device line");
    require(adapters.size() >= direct_access, "every direct-access device is an adapter");
    std::multiset<std::string> left = devices;
    for (const std::string& adapter : adapters) {
        const auto found = left.find(adapter);
        require(found != left.end(), "an adapter is a device line's path");
        left.erase(found);
    }
    return 0;
}
