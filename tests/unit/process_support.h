#pragma once
// For the platform layer's process tests: a stand-in tool (helpers/
// process_helper.cpp) whose behaviour each test spells out in its arguments,
// and what the tests look at it with.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/burn.h"
#include "platform/tool_run.h"

namespace process_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CommandWords;
using platform::ErrorOutput;
using platform::OutputPipe;

// Long enough that a tool which was not stopped shows in the result (its
// own status instead of STOPPED_STATUS), not as a test that seems to hang.
inline constexpr const char* HANGS = "sleep=30000";
// Room enough for a tool to start and print its first line before the limit,
// even for several tools starting at once under wine on a busy machine.
inline constexpr auto LIMIT = 3s;

#ifndef _WIN32
// How long a death test's child may live. A fault that keeps it alive (a
// handler that catches the signal it raises again, a signal held back for
// good) then fails the test within seconds instead of leaving the runner
// waiting on the child's pipe.
inline constexpr unsigned CHILD_SECONDS = 10;

// Called first in a death test's child. SIGALRM, which corvan neither
// handles nor holds back, ends it CHILD_SECONDS from now. The runner's pipe
// to it is made close-on-exec, as all of corvan's own descriptors are: a
// tool it starts that outlives it by a fault (one that ignores the signal
// meant to stop it) cannot hold the runner's wait open.
inline void start_death_test_child() {
    std::signal(SIGALRM, SIG_DFL);
    ::alarm(CHILD_SECONDS);
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}
#endif

inline CommandWords helper(std::initializer_list<std::string> actions) {
    CommandWords words{PROCESS_HELPER};
    words.insert(words.end(), actions);
    return words;
}

struct Outcome {
    std::string output;
    int status = platform::START_FAILED;
    bool timed_out = false;
    bool stopped_at_limit = false;
};

inline Outcome read_to_end(OutputPipe& pipe) {
    Outcome outcome;
    char buffer[512];
    while (const std::size_t got = pipe.read_some(buffer, sizeof buffer)) {
        outcome.output.append(buffer, got);
    }
    outcome.status = pipe.close();
    outcome.timed_out = pipe.timed_out();
    outcome.stopped_at_limit = pipe.stopped_at_limit();
    return outcome;
}

inline Outcome read_all(const CommandWords& words, ErrorOutput errors = ErrorOutput::Separate,
                 std::chrono::milliseconds limit = platform::NO_TIME_LIMIT) {
    auto pipe = OutputPipe::open(words, errors, limit);
    if (!pipe) {
        ADD_FAILURE() << "the helper did not start";
        return {};
    }
    return read_to_end(*pipe);
}

inline int burn_on_console(const CommandWords& words) {
    return platform::run_burn(words, platform::BurnOutput::Console).status;
}

inline platform::BurnResult burn_kept(const CommandWords& words) {
    return platform::run_burn(words, platform::BurnOutput::Kept);
}

// A folder for the files the helper writes, named for this process so that
// test runs side by side never share one.
class HelperFiles {
public:
    HelperFiles() {
#ifdef _WIN32
        const auto id = GetCurrentProcessId();
#else
        const auto id = ::getpid();
#endif
        static int made = 0;
        path_ = fs::temp_directory_path() / ("corvan_process_" + std::to_string(id) + "_" + std::to_string(++made));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~HelperFiles() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    HelperFiles(const HelperFiles&) = delete;
    HelperFiles& operator=(const HelperFiles&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string text(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    fs::path path_;
};

// Whether the process `pid` is gone (or only a zombie) within 10 s. The
// stopped tool's background child must not live on for its 30 s. One that
// does is ended here: left running, it would hold the runner's output open
// until it ends by itself, and the test would seem to hang.
inline bool ends_soon(const std::string& pid_text) {
    if (pid_text.empty()) {
        return false;
    }
#ifdef _WIN32
    const DWORD pid = std::stoul(pid_text);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) {
        return true;
    }
    const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process, 1);
    }
    CloseHandle(process);
    return ended;
#else
    const pid_t pid = std::stoi(pid_text);
    for (int i = 0; i < 1000; ++i) {
        if (::kill(pid, 0) != 0) {
            return true;
        }
        std::ifstream stat("/proc/" + pid_text + "/stat");
        std::string skip, state;
        if (stat >> skip >> skip >> state && state == "Z") {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    return false;
#endif
}

// Points this process's standard input at a pipe holding `input` and its
// standard output at the file `output`, for as long as it lives: what a
// burn reads and shows, seen from outside.
class StandardStreams {
public:
    StandardStreams(const std::string& input, const std::string& output) {
        std::fflush(stdout);
#ifdef _WIN32
        saved_input_ = GetStdHandle(STD_INPUT_HANDLE);
        saved_output_ = GetStdHandle(STD_OUTPUT_HANDLE);
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        HANDLE write_end = nullptr;
        CreatePipe(&input_, &write_end, &sa, 0);
        DWORD written = 0;
        WriteFile(write_end, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
        CloseHandle(write_end);
        output_ = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        SetStdHandle(STD_INPUT_HANDLE, input_);
        SetStdHandle(STD_OUTPUT_HANDLE, output_);
#else
        saved_input_ = ::dup(STDIN_FILENO);
        saved_output_ = ::dup(STDOUT_FILENO);
        int fds[2];
        if (::pipe(fds) == 0) {
            (void)!::write(fds[1], input.data(), input.size());
            ::close(fds[1]);
            ::dup2(fds[0], STDIN_FILENO);
            ::close(fds[0]);
        }
        const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, STDOUT_FILENO);
        ::close(file);
#endif
    }
    ~StandardStreams() {
        std::fflush(stdout);
#ifdef _WIN32
        SetStdHandle(STD_INPUT_HANDLE, saved_input_);
        SetStdHandle(STD_OUTPUT_HANDLE, saved_output_);
        CloseHandle(input_);
        CloseHandle(output_);
#else
        ::dup2(saved_input_, STDIN_FILENO);
        ::dup2(saved_output_, STDOUT_FILENO);
        ::close(saved_input_);
        ::close(saved_output_);
#endif
    }
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;

private:
#ifdef _WIN32
    HANDLE saved_input_ = nullptr, saved_output_ = nullptr, input_ = nullptr, output_ = nullptr;
#else
    int saved_input_ = -1, saved_output_ = -1;
#endif
};

// Whether the process `pid_text` names is still running, and ends it.
inline bool still_running_then_end(const std::string& pid_text) {
    if (pid_text.empty()) {
        return false;
    }
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(pid_text));
    if (process == nullptr) {
        return false;
    }
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    TerminateProcess(process, 1);
    CloseHandle(process);
    return running;
#else
    const pid_t pid = std::stoi(pid_text);
    std::ifstream stat("/proc/" + pid_text + "/stat");
    std::string skip, state;
    const bool running = ::kill(pid, 0) == 0 && stat >> skip >> skip >> state && state != "Z";
    ::kill(pid, SIGKILL);
    return running;
#endif
}

// A burn guard that cannot be handed on to a burn: on POSIX a descriptor
// number beyond any a process may have, which posix_spawn refuses (EBADF);
// on Windows a handle value that names no entry of the handle table, which
// DuplicateHandle refuses (ERROR_INVALID_HANDLE).
inline platform::BurnGuard guard_that_cannot_be_handed_on() {
#ifdef _WIN32
    return platform::BurnGuard(0x7FFFFFF0);
#else
    return platform::BurnGuard(std::numeric_limits<int>::max());
#endif
}

}  // namespace process_test
