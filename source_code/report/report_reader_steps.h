#pragma once
// The steps of the discovery report parser (report_reader.h), for its tests
// and its fuzzer: nothing else of the program calls them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/xmlreader.h>

#include "adapter.h"
#include "report/report_reader.h"

struct XmlReaderDeleter {
    void operator()(xmlTextReaderPtr reader) const noexcept { xmlFreeTextReader(reader); }
};
using XmlReader = std::unique_ptr<xmlTextReader, XmlReaderDeleter>;

struct XmlTextDeleter {
    void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlTextDeleter>;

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
