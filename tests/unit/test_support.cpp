#include "test_support.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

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
