#pragma once
// The layout of the discovery report, shared by its writer and its reader:
// element names in document order and the values that never change.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::string_view REPORT_ROOT_ELEMENT = "zk_rom_discovery";
inline constexpr std::string_view REPORT_ROOT_ATTRIBUTE = "version";
inline constexpr std::string_view REPORT_VALUE_ATTRIBUTE = "value";
inline constexpr std::string_view REPORT_DEVICES_ELEMENT = "devices";
inline constexpr std::string_view REPORT_DEVICE_ELEMENT = "device";
inline constexpr std::string_view REPORT_FW_ITEM_ELEMENT = "fw_item";

// The elements the reader takes values from; every other one is read over.
inline constexpr std::string_view REPORT_ADAPTER_NAME_ELEMENT = "device_id";
inline constexpr std::string_view REPORT_PSID_ELEMENT = "firmware_id";
inline constexpr std::string_view REPORT_INSTALLED_VERSION_ELEMENT = "active_version";
inline constexpr std::string_view REPORT_ACTION_ELEMENT = "action";

inline constexpr std::string_view REPORT_XML_ENCODING = "UTF-8";
inline constexpr std::string_view REPORT_INDENT = "    ";

struct ReportHeaderEntry {
    std::string_view name;
    std::string_view value;
};

// The root first (its value goes into REPORT_ROOT_ATTRIBUTE and the element
// stays open), then the four header elements with their `value`.
inline constexpr std::size_t REPORT_HEADER_SIZE = 5;
extern const std::array<ReportHeaderEntry, REPORT_HEADER_SIZE> REPORT_HEADER;

// Where the `value` of a device or fw_item child comes from.
enum class ReportValue {
    fixed,              // the entry's fixed_value
    adapter_name,       // the adapter's name
    device_id_hex,      // its device_id read as a decimal, printed "%X"
    product_text,       // product_text()
    item_type,          // the firmware item type ("ROM")
    psid,               // its psid
    available_version,  // its available_version
    installed_version,  // its fw_version
    action,             // get_fw_action (report_values.h)
};

struct ReportElement {
    std::string_view name;
    ReportValue source;
    std::string_view fixed_value;
};

inline constexpr std::size_t REPORT_DEVICE_CHILD_COUNT = 12;
extern const std::array<ReportElement, REPORT_DEVICE_CHILD_COUNT> REPORT_DEVICE_CHILDREN;

inline constexpr std::size_t REPORT_FW_ITEM_CHILD_COUNT = 8;
extern const std::array<ReportElement, REPORT_FW_ITEM_CHILD_COUNT> REPORT_FW_ITEM_CHILDREN;

// One fw_item per type and device; the utility carries one kind of image.
inline constexpr std::array<std::string_view, 1> REPORT_FW_ITEM_TYPES = {"ROM"};

// The text of product_id: a fixed lead-in followed at once by the board
// PSIDs of the catalogue, separated by single blanks.
inline constexpr std::string_view PRODUCT_TEXT_LEAD = "ZK Mellanox Online Firmware Upgrade Utility for PSID(s):";
std::string product_text();
