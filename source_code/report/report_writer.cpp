#include "report/report.h"
#include "report/report_writer_steps.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

#include "bounds.h"
#include "firmware/version.h"
#include "output.h"
#include "platform/files.h"
#include "report/report_format.h"
#include "report/report_values.h"
#include "report/xml_text.h"

namespace {

const xmlChar* as_xml(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

// string_views of the format tables are not guaranteed to end in NUL.
int start_element(xmlTextWriterPtr writer, std::string_view name) {
    return xmlTextWriterStartElement(writer, as_xml(std::string(name)));
}

// Every value passes through xml_text: a byte the tools printed that XML
// cannot carry would otherwise cost the whole report.
int write_attribute(xmlTextWriterPtr writer, std::string_view name, const std::string& value) {
    return xmlTextWriterWriteAttribute(writer, as_xml(std::string(name)), as_xml(xml_text(value)));
}

// One empty element carrying `value`: start, attribute, end. A failed step
// is logged in the name of `writer_function` and abandons the element, which
// then stays open.
bool write_value_element(const MessageSink& output, xmlTextWriterPtr writer, std::string_view name, const std::string& value,
                         std::string_view writer_function) {
    const auto fail = [&output, writer_function](const char* step) {
        log_error(output, std::string(writer_function) + ": Error at " + step + "\n");
        return false;
    };
    if (start_element(writer, name) < 0) {
        return fail("xmlTextWriterStartElement");
    }
    if (write_attribute(writer, REPORT_VALUE_ATTRIBUTE, value) < 0) {
        return fail("xmlTextWriterWriteAttribute");
    }
    if (xmlTextWriterEndElement(writer) < 0) {
        return fail("xmlTextWriterWriteEndElement");
    }
    return true;
}

// A text the inventory never found is written as the empty text.
std::string known_or_empty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// The Device ID as the report has always carried it: the decimal text read
// into a signed 32-bit number and printed as its unsigned 32-bit hex form.
std::string device_id_hex(const Adapter& adapter) {
    const std::int32_t device_id = parse_int32_clamped(known_or_empty(adapter.firmware.device_id));
    return compose("%X", static_cast<unsigned int>(static_cast<std::uint32_t>(device_id)));
}

std::string element_value(const ReportElement& element, std::string_view item_type, const Adapter& adapter) {
    std::string value;
    switch (element.source) {
    case ReportValue::fixed:
        value = element.fixed_value;
        break;
    case ReportValue::adapter_name:
        value = adapter.name;
        break;
    case ReportValue::device_id_hex:
        value = device_id_hex(adapter);
        break;
    case ReportValue::product_text:
        value = product_text();
        break;
    case ReportValue::item_type:
        value = item_type;
        break;
    case ReportValue::psid:
        value = known_or_empty(adapter.firmware.psid);
        break;
    case ReportValue::available_version:
        value = get_available_version(adapter);
        break;
    case ReportValue::installed_version:
        value = get_installed_version(adapter);
        break;
    case ReportValue::action:
        value = get_fw_action(adapter);
        break;
    }
    return bounded_text(value);
}

#if LIBXML_VERSION >= 21200
using XmlErrorPointer = const xmlError*;
#else
using XmlErrorPointer = xmlErrorPtr;
#endif

// libxml2 reports its own errors on standard error by default; the writer
// keeps the console clean and logs what went wrong in its own words. The
// errors are counted because the tree builder behind the writer can refuse
// text (a control character in a value, say) while the writer calls and even
// the end of the document still report success: the tree is then cut short.
class XmlErrorWatch {
public:
    XmlErrorWatch() : previous_(xmlStructuredError), previous_context_(xmlStructuredErrorContext) {
        xmlSetStructuredErrorFunc(this, count_error);
    }
    ~XmlErrorWatch() { xmlSetStructuredErrorFunc(previous_context_, previous_); }
    XmlErrorWatch(const XmlErrorWatch&) = delete;
    XmlErrorWatch& operator=(const XmlErrorWatch&) = delete;

    bool errors_seen() const { return errors_ != 0; }

private:
    static void count_error(void* watch, XmlErrorPointer error) {
        if (error != nullptr && error->level >= XML_ERR_ERROR) {
            ++static_cast<XmlErrorWatch*>(watch)->errors_;
        }
    }

    xmlStructuredErrorFunc previous_;
    void* previous_context_;
    int errors_ = 0;
};

struct XmlBufferDeleter {
    void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};

// Serialised in memory and handed to the platform layer, which writes it
// under a fresh name beside the target and moves it over the target, so an
// existing report is either kept whole or replaced whole. Returns true when
// the report now holds the new document.
bool save_report(const MessageSink& output, xmlDocPtr doc, const std::string& target) {
    const std::string encoding(REPORT_XML_ENCODING);
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &text, &size, encoding.c_str(), 0);
    const std::unique_ptr<xmlChar, XmlBufferDeleter> owned(text);
    if (text == nullptr || size < 0) {
        log_error(output, compose("write_discovery_report: Failed to save %s\n", target.c_str()));
        return false;
    }
    const std::string_view content(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
    switch (platform::replace_file_contents(target, content)) {
    case platform::ReplaceResult::replaced:
        return true;
    case platform::ReplaceResult::not_written:
        log_error(output, compose("write_discovery_report: Failed to save %s\n", target.c_str()));
        return false;
    case platform::ReplaceResult::not_moved:
        log_error(output, compose("write_discovery_report: Failed to replace %s\n", target.c_str()));
        return false;
    }
    return false;
}

}  // namespace

void write_xml_start_elements(const MessageSink& output, XmlWriter& writer, XmlDoc& doc) {
    xmlDocPtr new_doc = nullptr;
    writer.reset(xmlNewTextWriterDoc(&new_doc, 0));
    doc.reset(new_doc);
    if (!writer) {
        log_error(output, "write_xml_start_elements: Error creating in xml writer\n");
        return;
    }
    xmlTextWriterSetIndent(writer.get(), 1);
    xmlTextWriterSetIndentString(writer.get(), as_xml(std::string(REPORT_INDENT)));

    const std::string encoding(REPORT_XML_ENCODING);
    if (xmlTextWriterStartDocument(writer.get(), nullptr, encoding.c_str(), nullptr) < 0) {
        log_error(output, "write_xml_start_elements: Error at xmlTextWriterStartDocument\n");
        return;
    }
    bool is_root = true;
    for (const ReportHeaderEntry& entry : REPORT_HEADER) {
        if (start_element(writer.get(), entry.name) < 0) {
            log_error(output, "write_xml_start_elements: Error at xmlTextWriterStartElement\n");
            return;
        }
        const std::string_view attribute = is_root ? REPORT_ROOT_ATTRIBUTE : REPORT_VALUE_ATTRIBUTE;
        if (write_attribute(writer.get(), attribute, std::string(entry.value)) < 0) {
            log_error(output, "write_xml_start_elements: Error at xmlTextWriterWriteAttribute\n");
            return;
        }
        if (is_root) {
            is_root = false;
            continue;
        }
        if (xmlTextWriterEndElement(writer.get()) < 0) {
            log_error(output, "write_xml_start_elements: Error at xmlTextWriterEndElement\n");
            return;
        }
    }
    if (start_element(writer.get(), REPORT_DEVICES_ELEMENT) < 0) {
        log_error(output, "write_xml_start_elements: Error at xmlTextWriterStartElement\n");
    }
}

void write_xml_device_elements(const MessageSink& output, xmlTextWriterPtr writer, const Adapter& adapter) {
    if (start_element(writer, REPORT_DEVICE_ELEMENT) < 0) {
        log_error(output, "write_xml_device_elements: Error at xmlTextWriterStartElement\n");
        return;
    }
    for (const ReportElement& child : REPORT_DEVICE_CHILDREN) {
        if (!write_value_element(output, writer, child.name, element_value(child, {}, adapter),
                                 "write_xml_device_elements")) {
            return;
        }
    }
    write_xml_fw_item(output, writer, adapter);
    if (xmlTextWriterEndElement(writer) < 0) {
        log_error(output, "write_xml_device_elements: Error at xmlTextWriterWriteEndElement\n");
    }
}

void write_xml_fw_item(const MessageSink& output, xmlTextWriterPtr writer, const Adapter& adapter) {
    for (const std::string_view item_type : REPORT_FW_ITEM_TYPES) {
        if (start_element(writer, REPORT_FW_ITEM_ELEMENT) < 0) {
            log_error(output, "write_xml_fw_item: Error at xmlTextWriterStartElement\n");
            return;
        }
        for (const ReportElement& child : REPORT_FW_ITEM_CHILDREN) {
            if (!write_value_element(output, writer, child.name, element_value(child, item_type, adapter),
                                     "write_xml_fw_item")) {
                return;
            }
        }
        if (xmlTextWriterEndElement(writer) < 0) {
            log_error(output, "write_xml_fw_item: Error at xmlTextWriterWriteEndElement\n");
            return;
        }
    }
}

bool write_discovery_report(const MessageSink& output, const std::string& path, const std::vector<Adapter>& adapters) {
    const XmlErrorWatch xml_errors;
    XmlWriter writer;
    XmlDoc doc;
    write_xml_start_elements(output, writer, doc);
    for (const Adapter& adapter : adapters) {
        write_xml_device_elements(output, writer.get(), adapter);
    }
    bool ended = xmlTextWriterEndDocument(writer.get()) >= 0;
    if (ended) {
        // Freeing the writer hands the tree builder its last text.
        writer.reset();
        ended = !xml_errors.errors_seen();
    }
    if (!ended) {
        log_error(output, "Error at XmlTextWriterEndDocument\n");
        return false;
    }
    return save_report(output, doc.get(), path);
}
