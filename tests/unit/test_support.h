#pragma once
// Shared set-up for unit tests: a fresh ProgramState whose log goes to a
// temporary file that the test can read back.

#include <cstdio>
#include <filesystem>
#include <string>

#include "program_state.h"

class LogCapture {
public:
    // Puts `state` in its starting state and points its log at a new
    // temporary file; `state` must outlive the capture.
    explicit LogCapture(ProgramState& state);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const;

private:
    ProgramState& state_;
    std::FILE* file_;
};

// A directory of its own per test, removed afterwards.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole file as bytes (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
