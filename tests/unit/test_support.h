#pragma once
// Shared set-up for unit tests: a fresh ProgramState whose log goes to a
// temporary file that the test can read back.

#include <cstdio>
#include <string>

#include "program_state.h"

class LogCapture {
public:
    // Resets program_state and points its log at a new temporary file.
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const;

private:
    std::FILE* file_;
};
