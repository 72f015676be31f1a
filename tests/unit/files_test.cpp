#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <chrono>
#include <thread>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

bool make_symlink(const fs::path& target, const fs::path& link) {
    std::error_code failed;
    fs::create_symlink(target, link, failed);
    return !failed;
}

void write_and_close(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fclose(stream);
}

}  // namespace

TEST(OpenLogFile, StartsAfreshOrAppends) {
    const ScratchDir dir;
    const fs::path log = dir.path() / "run.log";
    write_file(log, "last run\n");
    std::FILE* fresh = platform::open_log_file(log.string(), false);
    ASSERT_NE(fresh, nullptr);
    write_and_close(fresh, "first\n");
    std::FILE* appended = platform::open_log_file(log.string(), true);
    ASSERT_NE(appended, nullptr);
    write_and_close(appended, "second\n");
    std::string text = read_file(log);
    std::erase(text, '\r');  // text mode on Windows
    EXPECT_EQ(text, "first\nsecond\n");
}

// A link planted under the log's name: neither mode writes through it, and
// a link to nowhere does not create its target.
TEST(OpenLogFile, RefusesALinkAtItsName) {
    const ScratchDir dir;
    const fs::path victim = dir.path() / "victim.txt";
    const fs::path log = dir.path() / "run.log";
    write_file(victim, "precious");
    if (!make_symlink(victim, log)) {
        GTEST_SKIP() << "no symbolic links here";
    }
    for (const bool append : {false, true}) {
        errno = 0;
        EXPECT_EQ(platform::open_log_file(log.string(), append), nullptr) << append;
        EXPECT_EQ(errno, ELOOP) << append;
    }
    EXPECT_EQ(read_file(victim), "precious");

    const fs::path dangling = dir.path() / "dangling.log";
    ASSERT_TRUE(make_symlink(dir.path() / "created-through-link", dangling));
    EXPECT_EQ(platform::open_log_file(dangling.string(), false), nullptr);
    EXPECT_FALSE(fs::exists(dir.path() / "created-through-link"));
}

TEST(ReplaceFileContents, LeavesOnlyTheTargetBehind) {
    const ScratchDir dir;
    const fs::path target = dir.path() / "report.xml";
    EXPECT_EQ(platform::replace_file_contents(target.string(), "one"), platform::ReplaceResult::replaced);
    EXPECT_EQ(platform::replace_file_contents(target.string(), "two"), platform::ReplaceResult::replaced);
    EXPECT_EQ(read_file(target), "two");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"report.xml"});
#if !defined(_WIN32)
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0022, 0u) << "no one else may write the report";
#endif
}

// Paths longer than the 260 characters of Windows' classic limit
// (MAX_PATH): the log is opened, kept aside and checked, the report and its
// temporary file written and read back.
TEST(FilesAtLongPaths, EveryFileOperationReachesThem) {
    const ScratchDir dir;
    const std::string part(100, 'L');
    const fs::path folder = dir.path() / part / part / part;
    fs::create_directories(folder);
    const fs::path log = folder / "run.log";
    const fs::path report = folder / "report.xml";
    ASSERT_GT(log.string().size(), 260u);

    std::FILE* stream = platform::open_log_file(log.string(), false);
    ASSERT_NE(stream, nullptr) << errno;
    write_and_close(stream, "log\n");
    EXPECT_TRUE(platform::is_plain_file(log.string()));
    EXPECT_TRUE(platform::replace_file(log.string(), log.string() + ".1"));
    EXPECT_TRUE(fs::exists(log.string() + ".1"));

    EXPECT_EQ(platform::replace_file_contents(report.string(), "report"), platform::ReplaceResult::replaced);
    std::string bytes;
    EXPECT_EQ(platform::read_regular_file(report.string(), 100, bytes), platform::ReadResult::read);
    EXPECT_EQ(bytes, "report");
    // No temporary file is left: the end-to-end suite looks at the folder.
    // What the test made is removed through the long form on Windows, where
    // the C library's remove() stops at the classic limit.
#if defined(_WIN32)
    for (const fs::path& file : {report, fs::path(log.string() + ".1")}) {
        EXPECT_TRUE(DeleteFileW((L"\\\\?\\" + file.wstring()).c_str())) << file;
    }
    EXPECT_TRUE(RemoveDirectoryW((L"\\\\?\\" + folder.wstring()).c_str()));
#endif
}

#if !defined(_WIN32)
// Only a regular file, or none, is a log: a named pipe or a device behind
// the name is refused untouched, and without waiting for a reader.
TEST(OpenLogFile, RefusesWhatIsNotARegularFile) {
    const ScratchDir dir;
    const fs::path fifo = dir.path() / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo.string(), std::string("/dev/null")}) {
        for (const bool append : {false, true}) {
            errno = 0;
            EXPECT_EQ(platform::open_log_file(path, append), nullptr) << path;
            EXPECT_EQ(errno, ENXIO) << path;
        }
    }
}

// A new log gets 0644 whatever the umask; an existing one keeps its mode.
TEST(OpenLogFile, NewLogHasModeSixFourFour) {
    const ScratchDir dir;
    const fs::path log = dir.path() / "run.log";
    const fs::path kept = dir.path() / "kept.log";
    write_file(kept, "x");
    ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
    const mode_t previous = ::umask(0);
    std::FILE* created = platform::open_log_file(log.string(), false);
    std::FILE* existing = platform::open_log_file(kept.string(), true);
    ::umask(previous);
    ASSERT_NE(created, nullptr);
    ASSERT_NE(existing, nullptr);
    std::fclose(created);
    std::fclose(existing);
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}
#endif

#if defined(_WIN32)
namespace {

// Holds `path` open as a virus scanner or a log viewer might, without
// FILE_SHARE_DELETE, and lets go after `for_how_long`.
class HeldOpen {
public:
    HeldOpen(const fs::path& path, std::chrono::milliseconds for_how_long)
        : handle_(CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)),
          release_([this, for_how_long] {
              std::this_thread::sleep_for(for_how_long);
              CloseHandle(handle_);
          }) {}
    ~HeldOpen() { release_.join(); }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
    std::thread release_;
};

}  // namespace

// A file held for a moment is replaced once it is let go; one held for good
// is not, and the new content does not stay behind beside it.
TEST(MovesOnWindows, WaitForAFileHeldWithoutDeleteSharing) {
    using namespace std::chrono_literals;
    const ScratchDir dir;
    const fs::path report = dir.path() / "report.xml";
    const fs::path log = dir.path() / "run.log";
    const fs::path kept = dir.path() / "run.log.1";
    {
        write_file(report, "old report");
        const HeldOpen scanner(report, 500ms);
        ASSERT_TRUE(scanner.held());
        EXPECT_EQ(platform::replace_file_contents(report.string(), "new report"), platform::ReplaceResult::replaced);
    }
    EXPECT_EQ(read_file(report), "new report");
    {
        write_file(log, "last run");
        write_file(kept, "the run before");
        const HeldOpen viewer(kept, 500ms);
        ASSERT_TRUE(viewer.held());
        EXPECT_TRUE(platform::replace_file(log.string(), kept.string()));
    }
    EXPECT_EQ(read_file(kept), "last run");
    EXPECT_FALSE(fs::exists(log));
    {
        const HeldOpen for_good(report, 3000ms);
        ASSERT_TRUE(for_good.held());
        EXPECT_EQ(platform::replace_file_contents(report.string(), "newer"), platform::ReplaceResult::not_moved);
        EXPECT_EQ(read_file(report), "new report");
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"report.xml", "run.log.1"}));
}
#endif

TEST(ReadRegularFile, OnlyARegularFileIsRead) {
    const ScratchDir dir;
    write_file(dir.path() / "report.xml", "<r/>");
    write_file(dir.path() / "big.xml", std::string(101, 'x'));
    fs::create_directory(dir.path() / "folder");
    struct Case {
        std::string path;
        platform::ReadResult result;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {(dir.path() / "report.xml").string(), platform::ReadResult::read, "<r/>"},
        {(dir.path() / "missing.xml").string(), platform::ReadResult::not_opened, ""},
        {(dir.path() / "folder").string(), platform::ReadResult::not_regular, ""},
        {(dir.path() / "big.xml").string(), platform::ReadResult::too_large, ""},
        // Names, never a stream or a location: there is no file of that name.
        {"-", platform::ReadResult::not_opened, ""},
        {"file://" + (dir.path() / "report.xml").generic_string(), platform::ReadResult::not_opened, ""},
    };
#if !defined(_WIN32)
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo.string(), platform::ReadResult::not_regular, ""});
    cases.push_back({"/dev/zero", platform::ReadResult::not_regular, ""});
#endif
    for (const Case& c : cases) {
        std::string bytes = "left over";
        EXPECT_EQ(platform::read_regular_file(c.path, 100, bytes), c.result) << c.path;
        EXPECT_EQ(bytes, c.bytes) << c.path;
    }
}

// Only the names a temporary file of this target gets are removed; a
// directory of that name stays, and a link goes without what it points to.
TEST(RemoveStaleTemporaries, RemovesOnlyThisTargetsTemporaryFiles) {
    const ScratchDir dir;
    const fs::path target = dir.path() / "r.xml";
    const std::vector<std::string> stale = {"r.xml.tmp0123456789abcdef", "r.xml.tmpffffffffffffffff"};
    const std::vector<std::string> kept = {"r.xml", "r.xml.tmp0123", "r.xml.tmp0123456789abcdeff",
                                           "r.xml.tmp0123456789abcdeg", "other.xml.tmp0123456789abcdef",
                                           "xr.xml.tmp0123456789abcdef", "r.xml.tmp.0123456789abcdef"};
    for (const std::string& name : stale) {
        write_file(dir.path() / name, "cut short");
    }
    for (const std::string& name : kept) {
        write_file(dir.path() / name, "kept");
    }
    fs::create_directory(dir.path() / "r.xml.tmpdddddddddddddddd");
    write_file(dir.path() / "victim.txt", "precious");
    const bool linked = make_symlink(dir.path() / "victim.txt", dir.path() / "r.xml.tmpaaaaaaaaaaaaaaaa");

    platform::remove_stale_temporaries(target.string());

    for (const std::string& name : stale) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / name))) << name;
    }
    for (const std::string& name : kept) {
        EXPECT_EQ(read_file(dir.path() / name), "kept") << name;
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "r.xml.tmpdddddddddddddddd"));
    EXPECT_EQ(read_file(dir.path() / "victim.txt"), "precious");
    if (linked) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "r.xml.tmpaaaaaaaaaaaaaaaa")));
    }
}

TEST(IsTemporaryNameOf, SixteenLowerCaseDigitsAfterDotTmp) {
    EXPECT_TRUE(platform::is_temporary_name_of("r.xml.tmp0123456789abcdef", "r.xml"));
    EXPECT_TRUE(platform::is_temporary_name_of(platform::unpredictable_suffix().insert(0, "r.xml.tmp"), "r.xml"));
    EXPECT_FALSE(platform::is_temporary_name_of("r.xml.tmp0123456789abcde", "r.xml"));
    EXPECT_FALSE(platform::is_temporary_name_of("r.xml.bak0123456789abcdef", "r.xml"));
    EXPECT_FALSE(platform::is_temporary_name_of("q.xml.tmp0123456789abcdef", "r.xml"));
}
