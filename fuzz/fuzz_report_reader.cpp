// Arbitrary bytes as the discovery report, read by the same two passes as an
// update from a report: the device count, then the values. No vendor tool is
// run. Invariants: every text taken is at most MAX_TEXT_LENGTH characters, the
// entry index only grows, and a document type declaration is refused before
// anything is visited.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/parser.h>

#include "bounds.h"
#include "report/report_reader_steps.h"

namespace {

// Room the second pass gets, as with a full adapter table and with two.
constexpr std::size_t ROOMY_ENTRIES = MAX_ADAPTERS;
constexpr std::size_t SMALL_ENTRIES = 2;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void check_text(const std::optional<std::string>& text) {
    require(!text || text->size() <= MAX_TEXT_LENGTH, "text at most MAX_TEXT_LENGTH");
}

ReportPass read_values(std::string_view document, std::size_t room) {
    std::vector<FirmwareInfo> entries(room);
    std::int32_t entry_index = 0;
    std::int32_t last_index = 0;
    const ReportPass pass = read_report_pass(document, [&](xmlTextReaderPtr reader) {
        read_report_attributes(reader, entries, entry_index);
        require(entry_index >= last_index, "entry index never decreases");
        last_index = entry_index;
    });
    require(entries.size() == room, "entries keep their number");
    for (const FirmwareInfo& entry : entries) {
        check_text(entry.device_id);
        check_text(entry.psid);
        check_text(entry.fw_version);
    }
    return pass;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xmlInitParser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    std::int32_t device_count = 0;
    bool visited = false;
    const ReportPass counted = read_report_pass(document, [&](xmlTextReaderPtr reader) {
        visited = true;
        count_report_devices(reader, device_count);
    });
    require(counted == ReportPass::completed || counted == ReportPass::parse_failed ||
                counted == ReportPass::has_document_type,
            "a document in memory is parsed, or refused for its document type");
    require(counted != ReportPass::has_document_type || !visited, "a document type is refused before any visit");
    require(device_count >= 0, "device count not negative");
    if (counted != ReportPass::completed) {
        return 0;
    }
    // The same bytes parse the same way the second time.
    require(read_values(document, ROOMY_ENTRIES) == ReportPass::completed, "second pass completes like the first");
    require(read_values(document, SMALL_ENTRIES) == ReportPass::completed, "second pass completes like the first");
    return 0;
}
