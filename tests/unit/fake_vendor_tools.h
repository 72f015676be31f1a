#pragma once
// A simulated server behind the vendor-tool seam, for driving the upgrade
// sequence and the update from a report in-process. It records every
// argument vector it is given, answers queries from its tables, and a
// successful burn gives the adapter the image's version, as the real flash
// tool would.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inventory/vendor_tools.h"
#include "platform/burn.h"

struct FakeBoard {
    std::string psid;
    std::string fw;
};

class FakeVendorTools final : public VendorTools {
public:
    // Adapters in listing order, by name (each name holds "pci_cr").
    std::vector<std::pair<std::string, FakeBoard>> adapters;
    // Images by file name; a catalogue name missing here answers nothing.
    std::map<std::string, FakeBoard> images;
    // Burn status by device name; 0 when not given.
    std::map<std::string, int> burn_status;
    // Output of a query of this name, line by line as given, in place of
    // the property block.
    std::map<std::string, std::vector<std::string>> raw_query_output;
    bool listing_starts = true;
    // When set, the listing prints these lines as given instead of a
    // heading and the adapters' names.
    std::optional<std::vector<std::string>> raw_listing;
    // Adapters or images whose queries print nothing and are stopped at the
    // time limit.
    std::set<std::string> hung_targets;

    struct Run {
        platform::CommandWords words;
        std::string kind;  // "listing", "query", "burn-console", "burn-hidden"
    };
    std::vector<Run> runs;

    bool listing(const platform::CommandWords& words, const LineVisitor& take_line) override {
        runs.push_back({words, "listing"});
        if (!listing_starts) {
            return false;
        }
        if (raw_listing) {
            for (const std::string& line : *raw_listing) {
                if (!take_line(line)) {
                    break;
                }
            }
            return true;
        }
        take_line("MST devices:\n");
        for (const auto& [name, board] : adapters) {
            if (!take_line(name + "\n")) {
                break;
            }
        }
        return true;
    }

    QueryRun query(const platform::CommandWords& words, const LineVisitor& take_line) override {
        runs.push_back({words, "query"});
        if (words.size() == 4 && hung_targets.count(words[2]) != 0) {
            return QueryRun::stopped_at_limit;
        }
        if (words.size() == 4) {
            const auto raw = raw_query_output.find(words[2]);
            if (raw != raw_query_output.end()) {
                for (const std::string& line : raw->second) {
                    if (!take_line(line)) {
                        break;
                    }
                }
                return QueryRun::ended;
            }
        }
        const FakeBoard* board = nullptr;
        if (words.size() == 4 && words[1] == "-d") {
            board = adapter(words[2]);
        } else if (words.size() == 4 && words[1] == "-i") {
            const auto found = images.find(words[2]);
            board = found == images.end() ? nullptr : &found->second;
        }
        if (board != nullptr) {
            const std::vector<std::string> lines = {"Image type:      FS2\n", "FW Version:      " + board->fw + "\n",
                                                    "Device ID:       4099\n", "PSID:            " + board->psid + "\n"};
            for (const std::string& line : lines) {
                if (!take_line(line)) {
                    break;
                }
            }
        }
        return QueryRun::ended;
    }

    // Devices whose burn sees an interrupt (the burn still completes).
    std::vector<std::string> interrupt_during;
    // What a burn of this device prints, kept for the log in a silent run.
    std::map<std::string, std::string> burn_output;

    platform::BurnResult burn(const platform::CommandWords& words, platform::BurnOutput output, const std::string&,
                              const BurnLogger& log_outcome) override {
        platform::BurnResult outcome;
        for (const std::string& name : interrupt_during) {
            outcome.interrupted = outcome.interrupted || name == words.at(2);
        }
        runs.push_back({words, output == platform::BurnOutput::Kept ? "burn-hidden" : "burn-console"});
        const std::string& device = words.at(2);
        const std::string& image = words.at(words.size() - 2);
        const auto status = burn_status.find(device);
        outcome.status = status == burn_status.end() ? 0 : status->second;
        FakeBoard* target = adapter(device);
        const auto source = images.find(image);
        if (outcome.status == 0 && target != nullptr && source != images.end()) {
            target->fw = source->second.fw;
        }
        if (const auto printed = burn_output.find(device); printed != burn_output.end() && output == platform::BurnOutput::Kept) {
            outcome.output = printed->second;
        }
        if (log_outcome) {
            log_outcome(outcome);
        }
        return outcome;
    }

    // The words of every tool run, in order.
    std::vector<platform::CommandWords> commands() const {
        std::vector<platform::CommandWords> found;
        for (const Run& run : runs) {
            found.push_back(run.words);
        }
        return found;
    }

    // The burns, as "<kind> <words joined by blanks>".
    std::vector<std::string> burns() const {
        std::vector<std::string> found;
        for (const Run& run : runs) {
            if (run.kind.rfind("burn", 0) == 0) {
                std::string text = run.kind;
                for (const std::string& word : run.words) {
                    text += " " + word;
                }
                found.push_back(text);
            }
        }
        return found;
    }

private:
    FakeBoard* adapter(const std::string& name) {
        for (auto& [known, board] : adapters) {
            if (known == name) {
                return &board;
            }
        }
        return nullptr;
    }
};
