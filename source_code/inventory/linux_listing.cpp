#include "inventory/linux_listing.h"

#include <set>

namespace {

constexpr std::string_view BLANKS = " \t";
constexpr std::string_view DEVICE_FOLDER = "/dev/mst/";
constexpr std::string_view DIRECT_ACCESS_MARK = "pci_cr";
constexpr std::string_view CONFIGURATION_MARK = "pciconf";
constexpr std::string_view ADDRESS_KEY = "domain:bus:dev.fn=";

std::string_view first_word(std::string_view line) {
    const std::size_t start = line.find_first_not_of(BLANKS);
    if (start == std::string_view::npos) {
        return {};
    }
    const std::size_t end = line.find_first_of(" \t\r\n", start);
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool is_direct_access(std::string_view path) {
    return path.substr(DEVICE_FOLDER.size()).find(DIRECT_ACCESS_MARK) != std::string_view::npos;
}

// "mt4099_pciconf0" read as the direct-access device's name "mt4099_pci_cr0".
std::string as_direct_access(std::string_view path) {
    std::string name(path);
    const std::size_t mark = name.find(CONFIGURATION_MARK, DEVICE_FOLDER.size());
    if (mark != std::string::npos) {
        name.replace(mark, CONFIGURATION_MARK.size(), DIRECT_ACCESS_MARK);
    }
    return name;
}

}  // namespace

std::optional<std::string> listed_mst_device(std::string_view line) {
    const std::string_view word = first_word(line);
    if (!word.starts_with(DEVICE_FOLDER)) {
        return std::nullopt;
    }
    const std::string_view name = word.substr(DEVICE_FOLDER.size());
    if (name.find(DIRECT_ACCESS_MARK) == std::string_view::npos &&
        name.find(CONFIGURATION_MARK) == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(word);
}

void LinuxListing::add_line(std::string_view line) {
    if (std::optional<std::string> path = listed_mst_device(line)) {
        Device device;
        device.direct_access = is_direct_access(*path);
        device.path = std::move(*path);
        device.line_feed = line.ends_with('\n');
        devices_.push_back(std::move(device));
        in_details_ = true;
        return;
    }
    const bool indented = !line.empty() && BLANKS.find(line.front()) != std::string_view::npos;
    if (!indented) {
        in_details_ = false;
        return;
    }
    if (!in_details_ || !devices_.back().address.empty()) {
        return;
    }
    const std::size_t key = line.find(ADDRESS_KEY);
    if (key == std::string_view::npos) {
        return;
    }
    const std::string_view rest = line.substr(key + ADDRESS_KEY.size());
    devices_.back().address = std::string(rest.substr(0, rest.find_first_of(" \t\r\n")));
}

std::vector<std::string> LinuxListing::adapters() const {
    // Sets rather than a pass over every pair: a listing may be long.
    std::set<std::string> direct_addresses;
    std::set<std::string> direct_names;
    std::set<std::string> direct_names_without_address;
    for (const Device& device : devices_) {
        if (device.direct_access) {
            direct_names.insert(device.path);
            if (device.address.empty()) {
                direct_names_without_address.insert(device.path);
            } else {
                direct_addresses.insert(device.address);
            }
        }
    }
    const auto reached_directly = [&](const Device& config) {
        const std::string direct_name = as_direct_access(config.path);
        if (config.address.empty()) {
            return direct_names.count(direct_name) != 0;
        }
        return direct_addresses.count(config.address) != 0 || direct_names_without_address.count(direct_name) != 0;
    };
    std::vector<std::string> found;
    for (const Device& device : devices_) {
        if (device.direct_access || !reached_directly(device)) {
            found.push_back(device.line_feed ? device.path + "\n" : device.path);
        }
    }
    return found;
}
