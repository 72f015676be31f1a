#pragma once

#include <vector>

#include "adapter.h"
#include "inventory/vendor_tools.h"

struct MessageSink;

// Runs the status listing ("mst.exe status") through `tools` and keeps each
// adapter it names as a new entry of `adapters`, at most MAX_ADAPTERS of
// them; prints the adapters numbered from 1. Returns whether at least one
// adapter was found.
//
// In the Windows tools' form every line holding "pci_cr" names an adapter,
// and is kept whole, line feed included. In the Linux form ("mst status"),
// an adapter is a /dev/mst/ device and is kept as its path, with the line
// feed of its line (LinuxListing).
bool enumerate_adapters(const MessageSink& output, VendorTools& tools, std::vector<Adapter>& adapters,
                        ToolForms forms = BUILD_TOOL_FORMS);
