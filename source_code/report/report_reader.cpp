#include "report/report_reader.h"
#include "report/report_reader_steps.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlstring.h>
#include <libxml/xmlversion.h>

#include "bounds.h"
#include "platform/files.h"
#include "firmware/version.h"
#include "report/report_format.h"

namespace {

constexpr int XML_NODE_ELEMENT_START = 1;
constexpr int XML_NODE_ELEMENT_END = 15;

constexpr int XML_NODE_DOCUMENT_TYPE = 10;

// Belt and braces: the bytes come from memory and a document type is refused
// before it is read, so there is nothing to fetch, load, include or
// substitute; these options say so again should that ever change (no
// XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_XINCLUDE).
constexpr int REPORT_PARSE_OPTIONS = XML_PARSE_NONET
#if LIBXML_VERSION >= 21300
                                     | XML_PARSE_NO_XXE
#endif
    ;

struct ParserContextDeleter {
    void operator()(xmlParserCtxtPtr context) const noexcept { xmlFreeParserCtxt(context); }
};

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

void take_action(std::string_view value, bool& flash_requested) {
    const std::string action = bounded_text(value);
    const auto holds = [&action](std::string_view word) { return action.find(word) != std::string::npos; };
    if (holds(ACTION_UPGRADE) || holds(ACTION_REWRITE) || holds(ACTION_DOWNGRADE)) {
        flash_requested = true;
    } else if (holds(ACTION_NOTHING)) {
        flash_requested = false;
    }
}

// Called by the parser as soon as it has read "<!DOCTYPE name": stopping
// there leaves the declarations unread, entities and parameter entities
// included, whatever they would have cost.
void stop_at_document_type(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    const auto parser = static_cast<xmlParserCtxtPtr>(context);
    *static_cast<bool*>(parser->_private) = true;
    xmlStopParser(parser);
}

}  // namespace

ReportPass load_report(const std::string& path, std::string& document) {
    switch (platform::read_regular_file(path, MAX_REPORT_BYTES, document)) {
    case platform::ReadResult::read:
        return ReportPass::completed;
    case platform::ReadResult::not_regular:
        return ReportPass::not_a_file;
    case platform::ReadResult::too_large:
        return ReportPass::too_large;
    case platform::ReadResult::not_opened:
    case platform::ReadResult::read_failed:
        break;
    }
    return ReportPass::open_failed;
}

bool holds_document_type(std::string_view document) {
    // A SAX parser that knows one event; with no user data libxml2 hands the
    // parser itself to the handler.
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.internalSubset = stop_at_document_type;
    handler.serror = ignore_xml_error;
    const std::unique_ptr<xmlParserCtxt, ParserContextDeleter> parser(
        xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr));
    if (!parser) {
        return true;  // cannot tell: refuse
    }
    bool found = false;
    parser->_private = &found;
    xmlCtxtUseOptions(parser.get(), REPORT_PARSE_OPTIONS);
    xmlParseChunk(parser.get(), document.data(), static_cast<int>(std::min(document.size(), MAX_REPORT_BYTES)), 1);
    return found;
}

ReportPass read_report_pass(std::string_view document, const std::function<void(xmlTextReaderPtr)>& visit) {
    if (document.size() > MAX_REPORT_BYTES) {
        return ReportPass::too_large;
    }
    if (holds_document_type(document)) {
        return ReportPass::has_document_type;
    }
    const XmlReader reader(xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                                              REPORT_PARSE_OPTIONS));
    if (!reader) {
        return ReportPass::parse_failed;
    }
    xmlTextReaderSetStructuredErrorHandler(reader.get(), ignore_xml_error, nullptr);
    int result = 0;
    while ((result = xmlTextReaderRead(reader.get())) == 1) {
        if (xmlTextReaderNodeType(reader.get()) == XML_NODE_DOCUMENT_TYPE) {
            return ReportPass::has_document_type;
        }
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
    std::string document;
    report.result = load_report(path, document);
    if (report.result != ReportPass::completed) {
        return report;
    }
    std::int32_t device_count = 0;
    report.result = read_report_pass(document, [&](xmlTextReaderPtr r) { count_report_devices(r, device_count); });
    if (report.result != ReportPass::completed) {
        return report;
    }
    std::vector<FirmwareInfo> entries(capacity);
    std::int32_t entry_index = 0;
    report.result = read_report_pass(document, [&](xmlTextReaderPtr r) { read_report_attributes(r, entries, entry_index); });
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
