#include "log_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// What stands at "<log>" (suffix "") and "<log>.1" to "<log>.5": a log
// with the given text, or a directory ("/").
using Chain = std::map<std::string, std::string>;

constexpr const char* DIRECTORY = "/";

void lay_out(const fs::path& log, const Chain& chain) {
    for (const auto& [suffix, content] : chain) {
        const fs::path path = log.string() + suffix;
        if (content == DIRECTORY) {
            fs::create_directory(path);
        } else {
            write_file(path, content);
        }
    }
}

Chain found(const fs::path& log) {
    Chain chain;
    for (const std::string suffix : {"", ".1", ".2", ".3", ".4", ".5", ".6"}) {
        const fs::path path = log.string() + suffix;
        if (fs::is_directory(path)) {
            chain[suffix] = DIRECTORY;
        } else if (fs::exists(path)) {
            chain[suffix] = read_file(path);
        }
    }
    return chain;
}

struct RotationCase {
    const char* what;
    Chain before;
    Chain after;
    bool log_stays;
};

}  // namespace

// A log is only ever dropped off the end of a shift that completes: a
// directory in the way stops the whole shift before anything moves, and
// never lets a log be written over by the one below it.
TEST(KeepEarlierLogs, ShiftsTheWholeChainOrNothing) {
    const RotationCase cases[] = {
        {"a full chain drops the oldest",
         {{"", "L"}, {".1", "1"}, {".2", "2"}, {".3", "3"}, {".4", "4"}, {".5", "5"}},
         {{".1", "L"}, {".2", "1"}, {".3", "2"}, {".4", "3"}, {".5", "4"}},
         false},
        {"a gap moves up with the chain",
         {{"", "L"}, {".1", "1"}, {".3", "3"}},
         {{".1", "L"}, {".2", "1"}, {".4", "3"}},
         false},
        {"a directory at .3 below a kept .2 stops everything",
         {{"", "L"}, {".1", "1"}, {".2", "2"}, {".3", DIRECTORY}, {".4", "4"}, {".5", "5"}},
         {{"", "L"}, {".1", "1"}, {".2", "2"}, {".3", DIRECTORY}, {".4", "4"}, {".5", "5"}},
         true},
        {"a directory at .3 with nothing at .2 is stepped over",
         {{"", "L"}, {".1", "1"}, {".3", DIRECTORY}, {".4", "4"}},
         {{".1", "L"}, {".2", "1"}, {".3", DIRECTORY}, {".5", "4"}},
         false},
        {"a directory at .5 keeps even the oldest",
         {{"", "L"}, {".4", "4"}, {".5", DIRECTORY}},
         {{"", "L"}, {".4", "4"}, {".5", DIRECTORY}},
         true},
        {"a directory at .1 keeps the log",
         {{"", "L"}, {".1", DIRECTORY}, {".2", "2"}},
         {{"", "L"}, {".1", DIRECTORY}, {".2", "2"}},
         true},
        {"no log: nothing to make room for",
         {{".1", "1"}, {".5", "5"}},
         {{".1", "1"}, {".5", "5"}},
         false},
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchDir dir;
        const fs::path log = dir.path() / "run.log";
        lay_out(log, c.before);
        const std::optional<std::string> stays = keep_earlier_logs(log.string());
        EXPECT_EQ(stays.has_value(), c.log_stays) << stays.value_or("");
        EXPECT_EQ(found(log), c.after);
    }
}
