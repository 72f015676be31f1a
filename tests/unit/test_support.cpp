#include "test_support.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#include <cstring>
#include <unistd.h>
#endif

LogCapture::LogCapture(ProgramState& state) : state_(state), file_(std::tmpfile()) {
    state_ = ProgramState{};
    state_.output.log_file = file_;
}

LogCapture::~LogCapture() {
    state_.output.log_file = nullptr;
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

std::string LogCapture::text() const {
    std::string result;
    std::fflush(file_);
    std::rewind(file_);
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
        result.append(buffer, got);
    }
    std::fseek(file_, 0, SEEK_END);
    return result;
}

ScratchDir::ScratchDir() {
    static int made = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("corvan_unit_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             std::to_string(++made));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

#ifndef _WIN32

namespace {

// The longest a single test may take, far above the few seconds the
// slowest takes on a loaded machine. A fault that makes a test wait for ever
// (a watcher that keeps its own pipe open, a tool waited for that never
// ends) then ends the binary with the test's name, instead of only at the
// ctest limit.
constexpr unsigned TEST_SECONDS = 60;

char overdue_message[512];

extern "C" void end_overdue_test(int) {
    (void)!::write(STDERR_FILENO, overdue_message, std::strlen(overdue_message));
    ::_exit(1);
}

class TestWatchdog : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override {
        std::snprintf(overdue_message, sizeof overdue_message, "\n%s.%s did not end within %u s\n",
                      test.test_suite_name(), test.name(), TEST_SECONDS);
        std::signal(SIGALRM, end_overdue_test);
        ::alarm(TEST_SECONDS);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }
};

const bool watchdog_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestWatchdog);
    return true;
}();

}  // namespace

#endif
