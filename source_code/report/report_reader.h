#pragma once
// The discovery report parser: reads a report file and returns what it
// lists. It runs no tool and touches neither the log nor the run's record;
// the update from a report (update_from_report.h) decides what follows.
// A report is a plain file of bytes: corvan reads it itself and hands libxml2
// only those bytes, so nothing else is ever read (no network, no other file,
// no standard input, no decompression). A report holds no document type
// declaration; one that does is refused before its declarations are read,
// so no entity is ever defined, let alone substituted.

#include <cstddef>
#include <string>
#include <vector>

#include "adapter.h"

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
