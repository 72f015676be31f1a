#pragma once

#include <vector>

#include "adapter.h"

struct MessageSink;
class VendorTools;

// Runs "mst.exe status" through `tools` and keeps every line holding
// "pci_cr" (whole, line feed included) as the name of a new entry of
// `adapters`, at most MAX_ADAPTERS of them; prints the adapters numbered
// from 1. Returns whether at least one adapter was found.
bool enumerate_adapters(const MessageSink& output, VendorTools& tools, std::vector<Adapter>& adapters);
