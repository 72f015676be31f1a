#pragma once
// What a run knows of one adapter, and of one image file.

#include <optional>
#include <string>

// Properties of one adapter or one image file. A text is absent until a query
// (or a discovery report) gave it a value; an absent text is never read as if
// it had one.
struct FirmwareInfo {
    std::optional<std::string> psid;
    std::optional<std::string> fw_version;
    std::optional<std::string> device_id;
    bool flash_requested = false;  // only a discovery report sets it
};

// One entry of the run's adapter table: everything the run learns of one
// adapter, in one place.
struct Adapter {
    // The device name: the status listing's line (cut at its line feed by
    // the adapter inventory) or, in the update from a report, the report's
    // device_id text.
    std::string name;
    FirmwareInfo firmware;
    // The firmware version of the image last matched to the adapter; empty
    // until one is, and never cleared.
    std::string available_version;
    // The image last matched to the adapter has its installed version. The
    // silent same-version report asks this of the last adapter of the
    // upgrade loop.
    bool same_version = false;
};
