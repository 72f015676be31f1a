#pragma once

#include <string>
#include <vector>

#include "adapter.h"

struct MessageSink;

// Writes the discovery report of every entry of `adapters` to `path`.
// Returns whether the report at that path now holds it (what failed is
// logged).
bool write_discovery_report(const MessageSink& output, const std::string& path, const std::vector<Adapter>& adapters);
