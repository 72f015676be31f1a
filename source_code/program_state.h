#pragma once
// The one record of a run: what the run holds, part by part. main owns it
// and hands it to the two modes of a run (upgrade_sequence.h,
// update_from_report.h); they hand each function below them only the parts
// it reads or changes. Pure logic
// takes neither the record nor a part of it.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter.h"
#include "arguments.h"
#include "exit_status.h"
#include "firmware/catalogue.h"
#include "output.h"

class VendorTools;

// The options of the command line (OptionFlags, arguments.h: opt_silent,
// opt_force, ...) and the report path it chose. main sets them once, whole,
// from the option scan, and nothing changes them afterwards.
struct RunOptions : OptionFlags {
    std::string discovery_path;  // at most MAX_TEXT_LENGTH characters
    // The report path used when the command line gives none.
    std::string_view default_discovery_path = CORVAN_DEFAULT_REPORT_PATH;
};

struct ProgramState {
    // The console and the log, through which every message goes (output.h).
    // Its `silent` is opt_silent, which main gives it once the options are
    // scanned.
    MessageSink output;
    RunOptions options;

    // The catalogue of images delivered with corvan; a test gives a smaller
    // one.
    std::span<const ImageFile> image_files = IMAGE_FILES;
    // Every tool run goes through here: the platform's tools main sets up in
    // a run, a fake in the tests. Null until one of them puts it in place.
    VendorTools* vendor_tools = nullptr;
    // Where the operator's answers are read: standard input in a run, a
    // file in the tests.
    std::FILE* operator_input = stdin;

    // The adapter table, in the order of the status listing, at most
    // MAX_ADAPTERS entries; an adapter's index is its place here. The update
    // from a report puts the report's devices in their place.
    std::vector<Adapter> adapters;
    // What the queries found of each image_files entry, in the same order.
    std::vector<FirmwareInfo> images;

    // What the run has done so far, for its exit status.
    RunOutcome outcome;
};
