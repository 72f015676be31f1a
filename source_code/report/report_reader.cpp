#include "report/report.h"
#include "report/report_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <libxml/xmlerror.h>
#include <libxml/xmlstring.h>
#include <libxml/xmlversion.h>

#include "buffer_sizes.h"
#include "firmware/flash.h"
#include "firmware/matching.h"
#include "firmware/version.h"
#include "inventory/device_name.h"
#include "inventory/inventory.h"
#include "output.h"
#include "report/report_format.h"

namespace {

// Where a failed reopen of the log is reported from; administrators' scripts
// match on this text.
constexpr const char* LOG_REOPEN_SOURCE = ".\\source_code\\vazezozo_d";
constexpr int LOG_REOPEN_LINE = 1487;
constexpr int LOG_REOPEN_EXIT_STATUS = 1;

constexpr int XML_NODE_ELEMENT_START = 1;
constexpr int XML_NODE_ELEMENT_END = 15;

// A report is outside input: no network access, no external DTD, and
// entities are left as references instead of being substituted.
constexpr int REPORT_PARSE_OPTIONS = XML_PARSE_NONET
#if LIBXML_VERSION >= 21300
                                     | XML_PARSE_NO_XXE
#endif
    ;

#if LIBXML_VERSION >= 21200
void ignore_xml_error(void*, const xmlError*) {}
#else
void ignore_xml_error(void*, xmlErrorPtr) {}
#endif

std::string_view as_view(const XmlText& text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text.get())) : std::string_view();
}

// The node's name, or "--" for a node without one.
XmlText node_name(xmlTextReaderPtr reader) {
    XmlText name(xmlTextReaderName(reader));
    if (!name) {
        name.reset(xmlStrdup(reinterpret_cast<const xmlChar*>("--")));
    }
    return name;
}

void take_action(std::string_view value, std::int32_t& flash_requested) {
    const std::string action = bounded_text(value);
    const auto holds = [&action](std::string_view word) { return action.find(word) != std::string::npos; };
    if (holds(ACTION_UPGRADE) || holds(ACTION_REWRITE) || holds(ACTION_DOWNGRADE)) {
        flash_requested = 1;
    } else if (holds(ACTION_NOTHING)) {
        flash_requested = 0;
    }
}

void reopen_log_for_append() {
    const std::string log_path = compose("%s", CORVAN_LOG_PATH);
    std::FILE* stream = std::fopen(log_path.c_str(), "a");
    if (stream == nullptr) {
        std::fprintf(stderr, "FWUPG_ERROR: could not open %s (%d), %s,%d\n", log_path.c_str(), errno,
                     LOG_REOPEN_SOURCE, LOG_REOPEN_LINE);
        std::exit(LOG_REOPEN_EXIT_STATUS);
    }
    // The stream main opened stays open but is not written any more; every
    // line was flushed, so nothing of it is lost or out of order.
    program_state.log_file = stream;
}

bool log_failed_pass(ReportPass pass, const std::string& path) {
    switch (pass) {
    case ReportPass::completed:
        return false;
    case ReportPass::open_failed:
        log_error(compose("read_discovery_report: Failed to open %s\n", path.c_str()));
        return true;
    case ReportPass::parse_failed:
        log_error(compose("read_discovery_report: Failed to parse %s\n", path.c_str()));
        return true;
    }
    return true;
}

bool is_missing(const std::optional<std::string>& text) {
    return !text || text->empty();
}

// The texts without which a device can be neither matched nor burnt, by
// their element names; empty when none is missing.
std::string missing_texts(const FirmwareInfo& entry) {
    std::vector<std::string_view> missing;
    if (is_missing(entry.device_id)) {
        missing.push_back(REPORT_ADAPTER_NAME_ELEMENT);
    }
    if (is_missing(entry.psid)) {
        missing.push_back(REPORT_PSID_ELEMENT);
    }
    if (is_missing(entry.fw_version)) {
        missing.push_back(REPORT_INSTALLED_VERSION_ELEMENT);
    }
    std::string text;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i != 0) {
            text += (i + 1 == missing.size()) ? " and " : ", ";
        }
        text += missing[i];
    }
    return text;
}

// Matches device k of the report and burns it when the report asks for it.
// Returns true when a burn succeeded.
bool update_device(std::size_t k, const FirmwareInfo& entry, std::string& image_name) {
    program_state.adapter_names[k] = entry.device_id.value_or(std::string());
    // Each device is decided on its own versions, as in the upgrade loop.
    program_state.newer_available = 0;
    program_state.same_version_found = 0;

    const std::string missing = missing_texts(entry);
    if (!missing.empty()) {
        print_message(compose("\nDevice %d of the report has no %s: it is neither matched nor flashed.\n",
                              static_cast<int>(k) + 1, missing.c_str()));
        return false;
    }
    const int device_index = static_cast<int>(k);
    const int matched = match_firmware(device_index, image_name, program_state.newer_available);
    if (entry.flash_requested == 0) {
        print_message("\n Action Value not set to Flash.......\n");
        return false;
    }
    if (matched != 1) {
        return false;
    }
    // The name goes into the burn command; a refused one has been named by
    // the check and nothing is run for it.
    const std::optional<std::string> name = device_name_for_command(*entry.device_id);
    if (!name) {
        return false;
    }
    program_state.adapter_names[k] = *name;
    return flash_firmware(device_index, image_name) == 1;
}

}  // namespace

XmlReader open_report_reader(const std::string& path) {
    XmlReader reader(xmlReaderForFile(path.c_str(), nullptr, REPORT_PARSE_OPTIONS));
    if (reader) {
        xmlTextReaderSetStructuredErrorHandler(reader.get(), ignore_xml_error, nullptr);
    }
    return reader;
}

ReportPass read_report_pass(const std::string& path, const std::function<void(xmlTextReaderPtr)>& visit) {
    const XmlReader reader = open_report_reader(path);
    if (!reader) {
        return ReportPass::open_failed;
    }
    int result = 0;
    while ((result = xmlTextReaderRead(reader.get())) == 1) {
        visit(reader.get());
    }
    return result == 0 ? ReportPass::completed : ReportPass::parse_failed;
}

void count_report_devices(xmlTextReaderPtr reader, std::int32_t& device_count) {
    const XmlText name = node_name(reader);
    if (as_view(name) == REPORT_DEVICE_ELEMENT && xmlTextReaderNodeType(reader) == XML_NODE_ELEMENT_START) {
        ++device_count;
    }
}

void read_report_attributes(xmlTextReaderPtr reader, std::vector<FirmwareInfo>& entries, std::int32_t& entry_index) {
    const XmlText name = node_name(reader);
    const std::string_view element = as_view(name);
    const int node_type = xmlTextReaderNodeType(reader);
    if (element == REPORT_DEVICE_ELEMENT && node_type == XML_NODE_ELEMENT_END) {
        ++entry_index;
    }
    if (node_type != XML_NODE_ELEMENT_START) {
        return;
    }
    const bool has_entry = entry_index >= 0 && static_cast<std::size_t>(entry_index) < entries.size();
    // Values are taken by the element's name whatever their attribute is
    // called; the format gives each of these elements one, `value`.
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
        if (!has_entry) {
            continue;
        }
        FirmwareInfo& entry = entries[static_cast<std::size_t>(entry_index)];
        const XmlText value(xmlTextReaderValue(reader));
        const std::optional<std::string> text =
            value ? std::optional<std::string>(bounded_text(as_view(value))) : std::nullopt;
        if (element == REPORT_ADAPTER_NAME_ELEMENT) {
            entry.device_id = text;
        } else if (element == REPORT_PSID_ELEMENT) {
            entry.psid = text;
        } else if (element == REPORT_INSTALLED_VERSION_ELEMENT) {
            entry.fw_version = text;
        } else if (element == REPORT_ACTION_ELEMENT) {
            take_action(text.value_or(std::string()), entry.flash_requested);
        }
    }
}

int read_discovery_report() {
    const auto capacity = static_cast<std::size_t>(std::clamp(program_state.adapter_count, 0, MAX_ADAPTERS));
    std::vector<FirmwareInfo> entries(capacity);
    reopen_log_for_append();
    const std::string path = program_state.discovery_path;

    std::int32_t device_count = 0;
    if (log_failed_pass(read_report_pass(path, [&](xmlTextReaderPtr r) { count_report_devices(r, device_count); }),
                        path)) {
        return 0;
    }
    std::int32_t entry_index = 0;
    if (log_failed_pass(
            read_report_pass(path, [&](xmlTextReaderPtr r) { read_report_attributes(r, entries, entry_index); }),
            path)) {
        return 0;
    }
    const std::size_t listed = static_cast<std::size_t>(std::max(device_count, 0));
    const std::size_t usable = std::min(listed, entries.size());
    if (listed > usable) {
        print_message(compose("\nThe report lists %d devices but this run has room for %d: the last %d are ignored.\n",
                              static_cast<int>(listed), static_cast<int>(usable), static_cast<int>(listed - usable)));
    }

    if (query_images() == 0) {
        print_message("Query Firmware Binary in corvan not Successful\n");
        return 0;
    }

    program_state.adapters = entries;
    std::string image_name;
    bool flashed = false;
    for (std::size_t k = 0; k < usable; ++k) {
        image_name.clear();
        if (update_device(k, entries[k], image_name)) {
            flashed = true;
            program_state.any_flash_succeeded = 1;
        }
    }
    if (!flashed) {
        return 0;
    }
    print_message("\nNIC firmware update complete.\n");
    print_message("\n\nPlease Reboot node for new image to be loaded into silicon\n\n");
    return 1;
}
