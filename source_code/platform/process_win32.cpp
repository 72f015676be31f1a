#include "platform/process.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include <windows.h>

namespace platform {

namespace {

class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }

    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

// The process and thread handles CreateProcessA hands back, owned.
struct Child {
    UniqueHandle process;
    UniqueHandle thread;
};

// CreateProcessA splits its command line at blanks and tabs and gives double
// quotes a meaning; callers pass only words that need none of that, and a
// word that would be anything but itself in the child's argv is refused.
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

// Starts a console tool with the given standard handles, all inherited.
// The program is found by CreateProcessA's own search (the application's
// directory, the current directory, the system directories, then PATH).
std::optional<Child> start_with_handles(const CommandWords& words, HANDLE input, HANDLE output, HANDLE error) {
    std::optional<std::string> line = command_line(words);
    if (!line) {
        return std::nullopt;
    }
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = input;
    si.hStdOutput = output;
    si.hStdError = error;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    if (!CreateProcessA(nullptr, line->data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        return std::nullopt;
    }
    Child child;
    child.process = UniqueHandle(pi.hProcess);
    child.thread = UniqueHandle(pi.hThread);
    return child;
}

// Waits without a time limit. A status that cannot be read stays
// 0xFFFFFFFF, which reads as START_FAILED.
int wait_for(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    DWORD status = 0xFFFFFFFF;
    GetExitCodeProcess(process, &status);
    return static_cast<int>(status);
}

}  // namespace

struct OutputPipe::Impl {
    UniqueHandle read_end;
    Child child;
    bool closed = false;
    int status = START_FAILED;
};

OutputPipe::OutputPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputPipe::~OutputPipe() { close(); }

std::unique_ptr<OutputPipe> OutputPipe::open(const CommandWords& words, ErrorOutput errors) {
    SECURITY_ATTRIBUTES sa;
    ZeroMemory(&sa, sizeof(sa));
    sa.nLength = sizeof(sa);
    sa.bInheritHandle = TRUE;
    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (!CreatePipe(&read_handle, &write_handle, &sa, 0)) {
        return nullptr;
    }
    UniqueHandle read_end(read_handle);
    UniqueHandle write_end(write_handle);
    // Only the write end may reach the child: a child holding the read end
    // too would keep the pipe alive after the parent closed it.
    if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
        return nullptr;
    }

    HANDLE error =
        errors == ErrorOutput::MergedIntoOutput ? write_end.get() : GetStdHandle(STD_ERROR_HANDLE);
    std::optional<Child> child = start_with_handles(words, GetStdHandle(STD_INPUT_HANDLE), write_end.get(), error);
    if (!child) {
        return nullptr;
    }
    // The child has its own copy now; ours would keep the end of the output
    // from ever arriving.
    write_end.reset();

    auto impl = std::make_unique<Impl>();
    impl->read_end = std::move(read_end);
    impl->child = std::move(*child);
    return std::unique_ptr<OutputPipe>(new OutputPipe(std::move(impl)));
}

std::size_t OutputPipe::read_some(char* buffer, std::size_t capacity) {
    if (impl_->closed || capacity == 0) {
        return 0;
    }
    const DWORD wanted = capacity < MAXDWORD ? static_cast<DWORD>(capacity) : MAXDWORD;
    for (;;) {
        DWORD got = 0;
        // The end of the output is ERROR_BROKEN_PIPE; any other failure ends
        // the reading too.
        if (!ReadFile(impl_->read_end.get(), buffer, wanted, &got, nullptr)) {
            return 0;
        }
        // A child's zero-length write arrives as a successful read of
        // nothing, which is not the end.
        if (got > 0) {
            return got;
        }
    }
}

int OutputPipe::close() {
    if (!impl_->closed) {
        impl_->closed = true;
        impl_->read_end.reset();
        impl_->status = wait_for(impl_->child.process.get());
        impl_->child.process.reset();
        impl_->child.thread.reset();
    }
    return impl_->status;
}

int run_console(const CommandWords& words, ErrorOutput errors) {
    // The child writes straight to the handle; what we buffered comes first.
    std::fflush(stdout);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE error = errors == ErrorOutput::MergedIntoOutput ? output : GetStdHandle(STD_ERROR_HANDLE);
    std::optional<Child> child = start_with_handles(words, GetStdHandle(STD_INPUT_HANDLE), output, error);
    if (!child) {
        return START_FAILED;
    }
    return wait_for(child->process.get());
}

int run_hidden(const CommandWords& words) {
    std::optional<std::string> line = command_line(words);
    if (!line) {
        return START_FAILED;
    }
    std::fflush(stdout);
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    if (!CreateProcessA(nullptr, line->data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si,
                        &pi)) {
        return START_FAILED;
    }
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    const int status = wait_for(process.get());
    process.reset();
    thread.reset();
    return status;
}

void pause_milliseconds(int milliseconds) {
    Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0);
}

}  // namespace platform
