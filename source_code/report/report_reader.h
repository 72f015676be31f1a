#pragma once
// The discovery report parser: reads a report file and returns what it
// lists. It runs no tool and touches neither the log nor the run's record;
// the update from a report (update_from_report.h) decides what follows.
// A report is a plain file of bytes: corvan reads it itself and hands libxml2
// only those bytes, so nothing else is ever read (no network, no other file,
// no standard input, no decompression). A report holds no document type
// declaration; one that does is refused before its declarations are read,
// so no entity is ever defined, let alone substituted.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/xmlreader.h>

#include "adapter.h"

struct XmlReaderDeleter {
    void operator()(xmlTextReaderPtr reader) const noexcept { xmlFreeTextReader(reader); }
};
using XmlReader = std::unique_ptr<xmlTextReader, XmlReaderDeleter>;

struct XmlTextDeleter {
    void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlTextDeleter>;

enum class ReportPass {
    completed,          // read to the end of the document
    open_failed,        // the file is missing or unreadable
    not_a_file,         // a directory, device, FIFO or socket, not a file
    too_large,          // longer than MAX_REPORT_BYTES
    parse_failed,       // the document is not well-formed (or cut short)
    has_document_type,  // the document declares a document type
};

// No report comes near this; a longer file is refused unread.
inline constexpr std::size_t MAX_REPORT_BYTES = 16 * 1024 * 1024;

// Reads the report file at `path` whole into `document` (see
// platform::read_regular_file: only a regular file, "-" and a URI are plain
// file names). Returns completed, open_failed, not_a_file or too_large.
ReportPass load_report(const std::string& path, std::string& document);

// Whether `document` declares a document type. Parses no further than the
// declaration's name, so none of its content is ever read.
bool holds_document_type(std::string_view document);

// Reads `document` node by node and calls `visit` after every successful
// read: has_document_type (and no visit) for a document holding a document
// type declaration, completed at the end of a well-formed document, else
// parse_failed. Logs nothing.
ReportPass read_report_pass(std::string_view document, const std::function<void(xmlTextReaderPtr)>& visit);

// Adds 1 to `device_count` when the reader stands on the start of an element
// named `device`.
void count_report_devices(xmlTextReaderPtr reader, std::int32_t& device_count);

// At the end of a `device` element moves `entry_index` on; at the start of a
// `device_id`, `firmware_id`, `active_version` or `action` element takes the
// values of its attributes into entries[entry_index] (the last one wins).
// An action value (cut to MAX_TEXT_LENGTH) holding "upgrade", "rewrite" or
// "downgrade" asks for a flash, else one holding "nothing" asks for none,
// else the request is left as it was. Values for an index outside `entries`
// are dropped. Texts are cut to MAX_TEXT_LENGTH characters.
void read_report_attributes(xmlTextReaderPtr reader, std::vector<FirmwareInfo>& entries, std::int32_t& entry_index);

// What a report lists, as far as the update from it needs.
struct ParsedReport {
    ReportPass result = ReportPass::completed;
    // One record per device of the report, in document order, at most the
    // capacity given: `device_id` holds the adapter's name (the report's
    // device_id element), `psid`, `fw_version` the board ID and installed
    // version, `flash_requested` what its action asks for. A text the report
    // does not give stays absent. Empty unless `result` is completed.
    std::vector<FirmwareInfo> entries;
    // Devices listed beyond the capacity; they were refused, not read.
    std::size_t devices_refused = 0;
};

// Loads the report at `path` once and reads it in two passes (the device
// count, then the values) and returns its entries. Logs nothing: a failure
// is told by `result` (the first failure ends the parse).
ParsedReport parse_discovery_report(const std::string& path, std::size_t capacity);
