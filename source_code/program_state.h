#pragma once
// The one record of a run. main owns it and hands it down by reference; only
// the driver and the functions that coordinate a subsystem take it. Pure
// logic lives elsewhere and takes its inputs as arguments.

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter.h"
#include "arguments.h"
#include "buffer_sizes.h"
#include "firmware/catalogue.h"

class VendorTools;

// The option flags (opt_silent, opt_force, ...) are those of the option scan
// (OptionFlags, arguments.h): main sets them once from it, and nothing
// clears them.
struct ProgramState : OptionFlags {
    const std::array<ImageFile, IMAGE_COUNT>* image_files = nullptr;
    std::string_view default_discovery_path;
    std::int32_t logging_enabled = 1;
    // Every tool run goes through here: the platform's tools main sets up in
    // a run, a fake in the tests. Null until one of them puts it in place.
    VendorTools* vendor_tools = nullptr;

    std::string discovery_path;  // at most MAX_TEXT_LENGTH characters
    std::int32_t image_count = 0;
    std::FILE* log_file = nullptr;
    // Where the operator's answers are read: standard input in a run, a
    // file in the tests.
    std::FILE* operator_input = nullptr;

    // The adapter table, in the order of the status listing, at most
    // MAX_ADAPTERS entries; an adapter's index is its place here. The update
    // from a report puts the report's devices in their place.
    std::vector<Adapter> adapters;
    std::vector<FirmwareInfo> images;  // one per image_files entry

    std::int32_t any_flash_succeeded = 0;
    std::int32_t any_adapter_matched = 0;
    // Set when an interrupt came during a burn: no further adapter is burnt
    // and no report written.
    std::int32_t interrupted = 0;
};

// Puts a record in its starting state: the catalogue, the compiled-in
// default report path and standard input for the answers in place, every
// other field zero (no vendor tools). The log stream is
// left to the caller (it is neither closed nor opened here).
void reset_program_state(ProgramState& state);
