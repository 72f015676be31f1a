#include "platform/child_process.h"

#include <algorithm>
#include <string_view>

namespace platform {

namespace {

bool is_plain_word(std::string_view word) {
    return !word.empty() && word.find_first_of(" \t\"") == std::string_view::npos;
}

// The words joined with single blanks, or nothing when a word is not plain.
std::optional<std::string> command_line(const CommandWords& words) {
    if (words.empty()) {
        return std::nullopt;
    }
    std::string line;
    for (const std::string& word : words) {
        if (!is_plain_word(word)) {
            return std::nullopt;
        }
        if (!line.empty()) {
            line += ' ';
        }
        line += word;
    }
    return line;
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa;
    ZeroMemory(&sa, sizeof(sa));
    sa.nLength = sizeof(sa);
    sa.bInheritHandle = TRUE;
    return sa;
}

}  // namespace

StartedChild start_child(const CommandWords& words, const ChildSetup& setup) {
    StartedChild started;
    std::optional<std::string> line = command_line(words);
    if (!line) {
        started.failure = "a word of the command is empty or holds a blank, a tab or a double quote";
        return started;
    }
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES | (setup.hidden_window ? STARTF_USESHOWWINDOW : 0);
    si.wShowWindow = SW_HIDE;
    si.hStdInput = setup.input;
    si.hStdOutput = setup.output;
    si.hStdError = setup.error;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    if (!CreateProcessA(nullptr, line->data(), nullptr, nullptr, TRUE, setup.flags, nullptr, nullptr, &si, &pi)) {
        started.error = GetLastError();
        started.failure = error_text(started.error);
        return started;
    }
    started.child = Child{UniqueHandle(pi.hProcess), UniqueHandle(pi.hThread)};
    return started;
}

int wait_for(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    // A status that cannot be read stays 0xFFFFFFFF, which reads as
    // START_FAILED.
    DWORD status = 0xFFFFFFFF;
    GetExitCodeProcess(process, &status);
    return static_cast<int>(status);
}

bool wait_until(HANDLE handle, Clock::time_point deadline) {
    for (;;) {
        // Below INFINITE: a later wait covers the rest.
        const auto wait = static_cast<DWORD>(milliseconds_until(deadline, INFINITE - 1));
        const DWORD result = WaitForSingleObject(handle, wait);
        if (result != WAIT_TIMEOUT) {
            return result == WAIT_OBJECT_0;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
    }
}

UniqueHandle null_device() {
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE device = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                nullptr);
    return UniqueHandle(device == INVALID_HANDLE_VALUE ? nullptr : device);
}

std::optional<ChildOutputPipe> child_output_pipe(std::string& failure) {
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (!CreatePipe(&read_handle, &write_handle, &sa, 0)) {
        failure = "CreatePipe: " + error_text(GetLastError());
        return std::nullopt;
    }
    ChildOutputPipe pipe{UniqueHandle(read_handle), UniqueHandle(write_handle)};
    if (!SetHandleInformation(pipe.read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
        failure = "SetHandleInformation: " + error_text(GetLastError());
        return std::nullopt;
    }
    return pipe;
}

}  // namespace platform
