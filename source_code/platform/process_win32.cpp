#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include <windows.h>

#include "platform/unique_handle_win32.h"

namespace platform {

namespace {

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
std::optional<Child> start_with_handles(const CommandWords& words, HANDLE input, HANDLE output, HANDLE error,
                                        DWORD flags) {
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
    if (!CreateProcessA(nullptr, line->data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi)) {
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

using Clock = std::chrono::steady_clock;

// Far enough for any caller, near enough that the deadline cannot overflow.
constexpr auto LONGEST_LIMIT = std::chrono::hours(24 * 365 * 10);

// Milliseconds left until `deadline` for one wait: at least 0 and below
// INFINITE (a later wait covers the rest).
DWORD wait_milliseconds(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
}

// Waits for `handle` until `deadline`; true when it was signalled.
bool wait_until(HANDLE handle, Clock::time_point deadline) {
    for (;;) {
        const DWORD result = WaitForSingleObject(handle, wait_milliseconds(deadline));
        if (result != WAIT_TIMEOUT) {
            return result == WAIT_OBJECT_0;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
    }
}

// A job object whose processes all end when it is terminated or when its
// last handle closes (so a tool cannot outlive corvan's end either).
UniqueHandle kill_on_close_job() {
    UniqueHandle job(CreateJobObjectA(nullptr, nullptr));
    if (job.get() == nullptr) {
        return job;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof(limits));
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        job.reset();
    }
    return job;
}

}  // namespace

// A limited tool is watched by a thread of its own: ReadFile on an anonymous
// pipe cannot time out, but it returns as soon as every process holding the
// write end is gone, which terminating the job brings about.
struct OutputPipe::Impl {
    UniqueHandle read_end;
    Child child;
    UniqueHandle job;
    bool closed = false;
    int status = START_FAILED;

    // Limited tools only.
    std::optional<Clock::time_point> deadline;
    UniqueHandle watch_over;  // event: set when close() no longer needs the watch
    std::thread watch;
    // RUNNING until either the tool is seen to end (ENDED) or it is stopped
    // (STOPPED); whichever comes first holds.
    enum State { RUNNING, ENDED, STOPPED };
    std::atomic<int> state{RUNNING};

    void stop() {
        int expected = RUNNING;
        if (!state.compare_exchange_strong(expected, STOPPED)) {
            return;
        }
        // A tool that could not be put in the job is at least ended itself.
        if (job.get() == nullptr || !TerminateJobObject(job.get(), static_cast<UINT>(STOPPED_STATUS))) {
            TerminateProcess(child.process.get(), static_cast<UINT>(STOPPED_STATUS));
        }
    }

    void end_watch() {
        if (watch.joinable()) {
            SetEvent(watch_over.get());
            watch.join();
        }
    }
};

OutputPipe::OutputPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputPipe::~OutputPipe() { close(); }

std::unique_ptr<OutputPipe> OutputPipe::open(const CommandWords& words, ErrorOutput errors,
                                              std::chrono::milliseconds limit) {
    const bool limited = limit > NO_TIME_LIMIT;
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

    auto impl = std::make_unique<Impl>();
    if (limited) {
        impl->job = kill_on_close_job();
        impl->watch_over = UniqueHandle(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (impl->watch_over.get() == nullptr) {
            return nullptr;
        }
    }

    HANDLE error =
        errors == ErrorOutput::MergedIntoOutput ? write_end.get() : GetStdHandle(STD_ERROR_HANDLE);
    // A limited tool starts suspended, so that it cannot start anything
    // outside the job before it is in it.
    std::optional<Child> child = start_with_handles(words, GetStdHandle(STD_INPUT_HANDLE), write_end.get(), error,
                                                    limited ? CREATE_SUSPENDED : 0);
    if (!child) {
        return nullptr;
    }
    // The child has its own copy now; ours would keep the end of the output
    // from ever arriving.
    write_end.reset();
    impl->read_end = std::move(read_end);
    impl->child = std::move(*child);

    if (limited) {
        if (impl->job.get() != nullptr && !AssignProcessToJobObject(impl->job.get(), impl->child.process.get())) {
            impl->job.reset();
        }
        ResumeThread(impl->child.thread.get());
        impl->deadline = Clock::now() + std::min<Clock::duration>(limit, LONGEST_LIMIT);
        Impl* watched = impl.get();
        impl->watch = std::thread([watched] {
            if (!wait_until(watched->watch_over.get(), *watched->deadline)) {
                watched->stop();
            }
        });
    }
    return std::unique_ptr<OutputPipe>(new OutputPipe(std::move(impl)));
}

std::size_t OutputPipe::read_some(char* buffer, std::size_t capacity) {
    if (impl_->closed || impl_->state == Impl::STOPPED || capacity == 0) {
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
        if (impl_->deadline) {
            if (wait_until(impl_->child.process.get(), *impl_->deadline)) {
                int expected = Impl::RUNNING;
                impl_->state.compare_exchange_strong(expected, Impl::ENDED);
            } else {
                impl_->stop();
            }
            impl_->end_watch();
        }
        impl_->status = wait_for(impl_->child.process.get());
        if (impl_->state == Impl::STOPPED) {
            impl_->status = STOPPED_STATUS;
        }
        impl_->child.process.reset();
        impl_->child.thread.reset();
        impl_->job.reset();
    }
    return impl_->status;
}

bool OutputPipe::timed_out() const { return impl_->state == Impl::STOPPED; }

int run_console(const CommandWords& words, ErrorOutput errors) {
    // The child writes straight to the handle; what we buffered comes first.
    std::fflush(stdout);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE error = errors == ErrorOutput::MergedIntoOutput ? output : GetStdHandle(STD_ERROR_HANDLE);
    std::optional<Child> child =
        start_with_handles(words, GetStdHandle(STD_INPUT_HANDLE), output, error, CREATE_NEW_PROCESS_GROUP);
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
    if (!CreateProcessA(nullptr, line->data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &si, &pi)) {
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

namespace {

// The handler runs on a thread of its own that Windows starts for the event.
std::atomic<bool> interrupt_seen{false};

BOOL WINAPI note_interrupt(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        interrupt_seen = true;
        return TRUE;
    case CTRL_CLOSE_EVENT:
        // Windows ends the process once this returns, whatever it answers;
        // until its grace period runs out the burn goes on.
        interrupt_seen = true;
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

struct InterruptShield::Saved {};

InterruptShield::InterruptShield() {
    interrupt_seen = false;
    SetConsoleCtrlHandler(note_interrupt, TRUE);
}

InterruptShield::~InterruptShield() { SetConsoleCtrlHandler(note_interrupt, FALSE); }

bool InterruptShield::interrupted() const { return interrupt_seen; }

}  // namespace platform
