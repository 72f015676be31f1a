#include "report/report_reader.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include <libxml/xmlerror.h>
#include <libxml/xmlstring.h>
#include <libxml/xmlversion.h>

#include "buffer_sizes.h"
#include "firmware/version.h"
#include "platform/files.h"
#include "report/report_format.h"

namespace {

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

int read_from_stream(void* stream, char* buffer, int length) {
    const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(length), static_cast<std::FILE*>(stream));
    return got == 0 && std::ferror(static_cast<std::FILE*>(stream)) != 0 ? -1 : static_cast<int>(got);
}

int close_stream(void* stream) { return std::fclose(static_cast<std::FILE*>(stream)) == 0 ? 0 : -1; }

}  // namespace

// The file is opened here, not by libxml2: the platform layer opens the
// path as the characters it names on every platform, and a path is never
// taken for a URI or for "-", standard input.
XmlReader open_report_reader(const std::string& path) {
    std::FILE* stream = platform::open_file(path, "rb");
    if (stream == nullptr) {
        return XmlReader();
    }
    // The reader owns the stream from here on, and closes it even when it
    // cannot be made.
    XmlReader reader(
        xmlReaderForIO(read_from_stream, close_stream, stream, path.c_str(), nullptr, REPORT_PARSE_OPTIONS));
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


ParsedReport parse_discovery_report(const std::string& path, std::size_t capacity) {
    ParsedReport report;
    std::int32_t device_count = 0;
    report.result = read_report_pass(path, [&](xmlTextReaderPtr r) { count_report_devices(r, device_count); });
    if (report.result != ReportPass::completed) {
        return report;
    }
    std::vector<FirmwareInfo> entries(capacity);
    std::int32_t entry_index = 0;
    report.result = read_report_pass(path, [&](xmlTextReaderPtr r) { read_report_attributes(r, entries, entry_index); });
    if (report.result != ReportPass::completed) {
        return report;
    }
    const std::size_t listed = static_cast<std::size_t>(std::max(device_count, 0));
    const std::size_t kept = std::min(listed, capacity);
    entries.resize(kept);
    report.entries = std::move(entries);
    report.devices_refused = listed - kept;
    return report;
}
