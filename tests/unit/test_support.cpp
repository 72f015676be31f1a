#include "test_support.h"

ProgramState program_state;

LogCapture::LogCapture() : file_(std::tmpfile()) {
    program_state.log_file = nullptr;
    reset_program_state(program_state);
    program_state.log_file = file_;
}

LogCapture::~LogCapture() {
    program_state.log_file = nullptr;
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
