#pragma once
// The steps of the discovery report writer (report.h has its entry point),
// for its tests: nothing else of the program calls them. Every error is written to the log with LOG_TAG_ERROR and abandons the rest
// of the function it happened in; nothing is shown on the console.

#include <memory>

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include "adapter.h"

struct MessageSink;

struct XmlWriterDeleter {
    void operator()(xmlTextWriterPtr writer) const noexcept { xmlFreeTextWriter(writer); }
};
struct XmlDocDeleter {
    void operator()(xmlDocPtr doc) const noexcept { xmlFreeDoc(doc); }
};
// A writer made by xmlNewTextWriterDoc does not own its tree: free the
// writer first (that completes the tree), then the tree.
using XmlWriter = std::unique_ptr<xmlTextWriter, XmlWriterDeleter>;
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// Makes a new writer building a new tree (both replace what the handles
// held), writes the XML declaration, the root with its version and the four
// header elements, and leaves the root and `devices` open. When the writer
// cannot be made both handles stay empty.
void write_xml_start_elements(const MessageSink& output, XmlWriter& writer, XmlDoc& doc);

// Writes one complete `device` element for `adapter`, its fw_item included.
// After an error inside the fw_item the device is still ended; after any
// other error the elements started so far stay open.
void write_xml_device_elements(const MessageSink& output, xmlTextWriterPtr writer, const Adapter& adapter);

// Writes the fw_item of `adapter`.
void write_xml_fw_item(const MessageSink& output, xmlTextWriterPtr writer, const Adapter& adapter);

