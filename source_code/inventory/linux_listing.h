#pragma once
// The status listing of the vendor's Linux tools ("mst status"): each device
// as a line that begins with its path, followed by indented detail lines:
//
//   /dev/mst/mt4099_pci_cr0          - PCI direct access.
//                                      domain:bus:dev.fn=0000:01:00.0 bar=0xf7d00000 size=0x100000
//   /dev/mst/mt4099_pciconf0         - PCI configuration cycles access.
//                                      domain:bus:dev.fn=0000:01:00.0 addr.reg=88 data.reg=92 ...
//
// One adapter may be listed twice, through its direct-access device
// ("pci_cr") and its configuration device ("pciconf"); where the
// direct-access module is not loaded, only configuration devices are.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The device a listing line names, or nothing: its first word, after any
// blanks, when that is a path under /dev/mst/ whose name holds "pci_cr" or
// "pciconf". Detail lines, headings and devices of other kinds name none.
std::optional<std::string> listed_mst_device(std::string_view line);

// Reads a listing line by line and tells which adapters it names.
class LinuxListing {
public:
    // Takes the next line of the listing (its line feed, if any, included).
    void add_line(std::string_view line);

    // The adapters, in listing order, each as the adapter table holds a
    // listing's adapter: the device path, with a line feed behind it when
    // its listing line had one. An adapter listed both ways is taken once,
    // by its direct-access device, where that device stands. Two devices are
    // the same adapter when their detail lines give the same PCI address
    // (domain:bus:dev.fn); when either gives none, when their names differ
    // only in "pci_cr" and "pciconf". A configuration device without a
    // direct-access one is an adapter of its own.
    std::vector<std::string> adapters() const;

private:
    struct Device {
        std::string path;
        bool direct_access = false;
        bool line_feed = false;
        std::string address;  // empty: no detail line gave one
    };
    std::vector<Device> devices_;
    // Detail lines belong to the last device until a line that is not
    // indented ends them.
    bool in_details_ = false;
};
