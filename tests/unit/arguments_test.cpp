#include "arguments.h"

#include <gtest/gtest.h>

#include "bounds.h"

namespace {

const std::string DEFAULT_PATH = "C:\\nicdiscovery.xml";

struct NormalizeCase {
    std::vector<std::string> args;  // without the program name
    int result;                          // 1: the usage text is shown
    std::vector<std::string> rewritten;  // ignored when result is 1
    std::string path;
    int path_argument;
};

std::vector<std::string> with_program(const std::vector<std::string>& args) {
    std::vector<std::string> all{"corvan"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

}  // namespace

TEST(NormalizeArguments, Table) {
    const std::string D = DEFAULT_PATH;
    const std::vector<NormalizeCase> cases = {
        // No argument: nothing chosen.
        {{}, 0, {}, "", 0},
        // One argument: every slash form, and the default path in every case.
        {{"/d"}, 0, {"-d"}, D, 0},
        {{"/u"}, 0, {"-u"}, D, 0},
        {{"/s"}, 0, {"-s"}, D, 0},
        {{"/f"}, 0, {"-f"}, D, 0},
        {{"/r"}, 0, {"-r"}, D, 0},
        {{"/c"}, 0, {"-c"}, D, 0},
        {{"-d"}, 0, {"-d"}, D, 0},
        {{"x/dfile"}, 0, {"-d"}, D, 0},       // found anywhere; the rest is lost
        {{"/s/d"}, 0, {"-d"}, D, 0},          // the earlier step wins
        {{"/S"}, 1, {}, "", 0},               // case-sensitive
        {{"/y"}, 1, {}, "", 0},
        {{"plain"}, 1, {}, "", 0},
        {{"-"}, 1, {}, "", 0},
        {{"a-b"}, 0, {"a-b"}, D, 0},
        // Two arguments.
        {{"/d", "out.xml"}, 0, {"-d", "out.xml"}, "out.xml", 2},
        {{"/d", "/s"}, 0, {"-d", "-s"}, "/s", 2},  // copied before argument 2 is rewritten
        {{"/u", "in.xml"}, 0, {"-u", "in.xml"}, "in.xml", 2},
        {{"/u", "x/dir/r.xml"}, 0, {"-u", "-d"}, "-d", 2},
        {{"-s", "/d"}, 0, {"-s", "-d"}, D, 0},
        {{"-s", "/u"}, 0, {"-s", "-u"}, D, 0},
        {{"/s", "-c"}, 0, {"-s", "-c"}, D, 0},
        {{"/r", "-c"}, 0, {"-r", "-c"}, D, 0},
        {{"-c", "/f"}, 0, {"-c", "-f"}, D, 0},
        {{"/f", "-c"}, 0, {"-f", "-c"}, D, 0},
        {{"-c", "/s"}, 0, {"-c", "-s"}, D, 0},
        {{"-s", "/c"}, 0, {"-s", "-c"}, D, 0},
        {{"/c", "-s"}, 1, {}, "", 0},         // "/c" is not looked for in argument 1
        {{"-c", "/r"}, 0, {"-c", "/r"}, D, 0},  // nor "/r" in argument 2
        // Hyphen-form report switch followed by a path.
        {{"-d", "out.xml"}, 0, {"-d", "out.xml"}, "out.xml", 2},
        {{"-u", "in.xml"}, 0, {"-u", "in.xml"}, "in.xml", 2},
        {{"-d", "-s"}, 0, {"-d", "-s"}, D, 0},
        {{"-s", "-c"}, 0, {"-s", "-c"}, D, 0},
        // Three to five arguments.
        {{"/s", "/d", "out.xml"}, 0, {"-s", "-d", "out.xml"}, "out.xml", 3},
        {{"/d", "out.xml", "/s"}, 0, {"-d", "out.xml", "-s"}, D, 0},
        {{"-s", "-c", "/d", "out.xml"}, 0, {"-s", "-c", "-d", "out.xml"}, "out.xml", 4},
        {{"-s", "-c", "-f", "/u", "in.xml"}, 0, {"-s", "-c", "-f", "-u", "in.xml"}, "in.xml", 5},
        {{"-s", "-c", "-f", "-r", "/u"}, 0, {"-s", "-c", "-f", "-r", "/u"}, D, 0},  // argument 5 never searched
        {{"-s", "/c", "-f"}, 0, {"-s", "/c", "-f"}, D, 0},  // "/c" not looked for at all
        {{"/f", "/r", "/s"}, 0, {"-f", "-r", "-s"}, D, 0},
        {{"-s", "-c", "/u", "a", "b"}, 0, {"-s", "-c", "-u", "a", "b"}, D, 0},
        {{"-s", "-d", "out.xml"}, 0, {"-s", "-d", "out.xml"}, "out.xml", 3},
        // Six or more arguments.
        {{"-s", "-s", "-s", "-s", "-s", "-s"}, 1, {}, "", 0},
    };
    for (const NormalizeCase& c : cases) {
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        std::vector<std::string> args = with_program(c.args);
        const NormalizedArguments out = normalize_arguments(args, DEFAULT_PATH);
        EXPECT_EQ(out.show_usage, c.result == 1);
        if (c.result == 0) {
            EXPECT_EQ(args, with_program(c.rewritten));
            EXPECT_EQ(out.discovery_path, c.path);
            EXPECT_EQ(out.path_argument, c.path_argument);
        }
    }
}

TEST(NormalizeArguments, PathLongerThanItsBufferIsRefused) {
    std::vector<std::string> fits = with_program({"/d", std::string(MAX_TEXT_LENGTH, 'p')});
    EXPECT_FALSE(normalize_arguments(fits, DEFAULT_PATH).show_usage);
    std::vector<std::string> too_long = with_program({"/d", std::string(MAX_TEXT_LENGTH + 1, 'p')});
    EXPECT_TRUE(normalize_arguments(too_long, DEFAULT_PATH).show_usage);
    std::vector<std::string> hyphen = with_program({"-d", std::string(MAX_TEXT_LENGTH + 1, 'p')});
    EXPECT_TRUE(normalize_arguments(hyphen, DEFAULT_PATH).show_usage);
}

namespace {

struct ScanCase {
    std::vector<std::string> args;
    int path_argument;
    OptionFlags flags;
    int unknown;
};

}  // namespace

TEST(ScanOptions, Table) {
    auto flags = [](int s, int c, int f, int d, int r, int u) {
        OptionFlags o;
        o.opt_silent = s;
        o.opt_show_current = c;
        o.opt_force = f;
        o.opt_discovery = d;
        o.opt_r = r;
        o.opt_update_from_report = u;
        return o;
    };
    const std::vector<ScanCase> cases = {
        {{}, 0, flags(0, 0, 0, 0, 0, 0), 0},
        {{"-s", "-c", "-f", "-d", "-r", "-u"}, 0, flags(1, 1, 1, 1, 1, 1), 0},
        {{"-silent"}, 0, flags(1, 0, 0, 0, 0, 0), 0},
        {{"-cd"}, 0, flags(0, 1, 0, 0, 0, 0), 0},
        {{"xs"}, 0, flags(1, 0, 0, 0, 0, 0), 0},  // the first character is not looked at
        {{"-h"}, 0, flags(0, 0, 0, 0, 0, 0), 1},
        {{"-s", "-y"}, 0, flags(1, 0, 0, 0, 0, 0), 2},
        {{"-S"}, 0, flags(0, 0, 0, 0, 0, 0), 1},
        {{"-c", "x"}, 0, flags(0, 1, 0, 0, 0, 0), 2},  // shorter than two characters
        {{"-d", "-h"}, 0, flags(0, 0, 0, 1, 0, 0), 0},  // passes behind -d
        {{"-u", "zz", "-s"}, 0, flags(1, 0, 0, 0, 0, 1), 0},
        {{"a-path", "-d"}, 0, flags(0, 0, 0, 0, 0, 0), 1},
        // The report path is skipped: "out.xml" would otherwise select -u.
        {{"-d", "out.xml"}, 2, flags(0, 0, 0, 1, 0, 0), 0},
        {{"-s", "-d", "/tmp/cards.xml"}, 3, flags(1, 0, 0, 1, 0, 0), 0},
        // A path that reads as a switch after the rewriting still counts as one.
        {{"-d", "-s"}, 2, flags(1, 0, 0, 1, 0, 0), 0},
        {{"-u", "-d"}, 2, flags(0, 0, 0, 1, 0, 1), 0},
    };
    for (const ScanCase& c : cases) {
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        std::vector<std::string> args = with_program(c.args);
        const OptionScan scan = scan_options(args, c.path_argument);
        EXPECT_EQ(scan.unknown_argument, c.unknown);
        EXPECT_EQ(scan.flags.opt_silent, c.flags.opt_silent);
        EXPECT_EQ(scan.flags.opt_show_current, c.flags.opt_show_current);
        EXPECT_EQ(scan.flags.opt_force, c.flags.opt_force);
        EXPECT_EQ(scan.flags.opt_discovery, c.flags.opt_discovery);
        EXPECT_EQ(scan.flags.opt_r, c.flags.opt_r);
        EXPECT_EQ(scan.flags.opt_update_from_report, c.flags.opt_update_from_report);
    }
}

TEST(ScanOptions, NormalisedCommandLinesEndToEnd) {
    // The two steps together, as main runs them.
    struct Case {
        std::vector<std::string> args;
        bool silent, discovery, update;
        std::string path;
    };
    const std::vector<Case> cases = {
        {{"/d", "out.xml"}, 0, 1, 0, "out.xml"},
        {{"/d", "/s"}, 1, 1, 0, "/s"},
        {{"/u", "x/dir/r.xml"}, 0, 1, 1, "-d"},
        {{"-d", "out.xml"}, 0, 1, 0, "out.xml"},
        {{"/d", "us.xml", "/s"}, 1, 1, 0, DEFAULT_PATH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        std::vector<std::string> args = with_program(c.args);
        const NormalizedArguments n = normalize_arguments(args, DEFAULT_PATH);
        ASSERT_FALSE(n.show_usage);
        const OptionScan scan = scan_options(args, n.path_argument);
        EXPECT_EQ(scan.unknown_argument, 0);
        EXPECT_EQ(scan.flags.opt_silent, c.silent);
        EXPECT_EQ(scan.flags.opt_discovery, c.discovery);
        EXPECT_EQ(scan.flags.opt_update_from_report, c.update);
        EXPECT_EQ(n.discovery_path, c.path);
    }
}
