#pragma once
// Running the vendor tools. The only interface that knows processes; the two
// implementations are process_posix.cpp and process_win32.cpp.
//
// A command is an argument vector, never a text for a shell: words[0] is the
// program, found by name (PATH on POSIX, the Windows search order on
// Windows), and no shell ever sees a word. Callers pass only checked words
// (see inventory/device_name.h), so no quoting is ever needed.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform {

using CommandWords = std::vector<std::string>;

// Status of a program that could not be started.
inline constexpr int START_FAILED = -1;

enum class ErrorOutput {
    Separate,          // the child's standard error stays the caller's
    MergedIntoOutput,  // the child's standard error goes where its output goes
};

// Where bytes of a tool's output come from; lets the line reader be tested
// without a process.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `capacity` bytes into `buffer`. Returns the number read,
    // 0 at the end of the output.
    virtual std::size_t read_some(char* buffer, std::size_t capacity) = 0;
};

// A running tool whose standard output is read through a pipe. Standard input
// is the caller's. Destroying it closes the pipe and waits for the tool.
class OutputPipe final : public ByteSource {
public:
    // Starts the tool. Returns nullptr when it cannot be started (not found,
    // not executable, no pipe or process available).
    static std::unique_ptr<OutputPipe> open(const CommandWords& words, ErrorOutput errors);

    ~OutputPipe() override;
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    std::size_t read_some(char* buffer, std::size_t capacity) override;

    // Closes the pipe (the tool sees a broken pipe if it writes more) and
    // waits for the tool. Returns its exit status; a tool ended by a signal
    // gives 128 plus the signal number. Calling it again returns the same.
    int close();

    struct Impl;

private:
    explicit OutputPipe(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Runs a tool with the caller's standard streams (optionally its error output
// merged into its standard output) and waits for it without a time limit.
// Returns its exit status, START_FAILED when it could not be started; a tool
// ended by a signal gives 128 plus the signal number.
int run_console(const CommandWords& words, ErrorOutput errors);

// Runs a tool without a window where the platform has windows, and waits for
// it without a time limit. Same results as run_console.
int run_hidden(const CommandWords& words);

// The closing pause of an interactive run.
void pause_milliseconds(int milliseconds);

}  // namespace platform
