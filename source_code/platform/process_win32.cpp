#include "platform/process.h"
#include "platform/interrupt_cleanup.h"

#include "platform/output_tail.h"
#include "platform/run_lock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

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

// An inheritable handle to the null device, for a tool's standard input.
UniqueHandle null_device() {
    SECURITY_ATTRIBUTES sa;
    ZeroMemory(&sa, sizeof(sa));
    sa.nLength = sizeof(sa);
    sa.bInheritHandle = TRUE;
    HANDLE device = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                nullptr);
    return UniqueHandle(device == INVALID_HANDLE_VALUE ? nullptr : device);
}

// A pipe for a child's output: only the write end may reach the child, for
// a child holding the read end too would keep the pipe alive after the
// parent closed it.
struct ChildOutputPipe {
    UniqueHandle read_end;
    UniqueHandle write_end;
};

std::optional<ChildOutputPipe> child_output_pipe() {
    SECURITY_ATTRIBUTES sa;
    ZeroMemory(&sa, sizeof(sa));
    sa.nLength = sizeof(sa);
    sa.bInheritHandle = TRUE;
    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (!CreatePipe(&read_handle, &write_handle, &sa, 0)) {
        return std::nullopt;
    }
    ChildOutputPipe pipe{UniqueHandle(read_handle), UniqueHandle(write_handle)};
    if (!SetHandleInformation(pipe.read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
        return std::nullopt;
    }
    return pipe;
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

    // Set by the reading thread when ReadFile reports the end.
    std::optional<Clock::time_point> output_ended;

    // Limited tools only.
    std::optional<Clock::time_point> deadline;
    UniqueHandle watch_over;  // event: set when close() no longer needs the watch
    std::thread watch;
    // RUNNING until either the tool is seen to end (ENDED) or it is stopped
    // (STOPPED); whichever comes first holds.
    enum State { RUNNING, ENDED, STOPPED };
    std::atomic<int> state{RUNNING};
    // Whether the stop came at the limit itself; read once the watch is over.
    std::atomic<bool> at_limit{false};

    void stop(bool limit_reached) {
        int expected = RUNNING;
        if (!state.compare_exchange_strong(expected, STOPPED)) {
            return;
        }
        at_limit = limit_reached;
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
    std::optional<ChildOutputPipe> pipe = child_output_pipe();
    if (!pipe) {
        return nullptr;
    }
    UniqueHandle read_end = std::move(pipe->read_end);
    UniqueHandle write_end = std::move(pipe->write_end);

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
    // The operator's answers on corvan's standard input are not the tool's.
    UniqueHandle no_input = null_device();
    if (no_input.get() == nullptr) {
        return nullptr;
    }
    // Started, put in its job and recorded together: an interrupt in
    // between would end corvan and leave the tool running. A limited tool
    // starts suspended, so that it cannot start anything outside the job
    // before it is in it.
    {
        const InterruptHold hold;
        std::optional<Child> child = start_with_handles(words, no_input.get(), write_end.get(), error,
                                                        limited ? CREATE_SUSPENDED : 0);
        if (!child) {
            return nullptr;
        }
        impl->child = std::move(*child);
        if (limited && impl->job.get() != nullptr &&
            !AssignProcessToJobObject(impl->job.get(), impl->child.process.get())) {
            impl->job.reset();
        }
        record_running_tool(impl->job.get(), impl->child.process.get());
    }
    // The child has its own copies now; ours would keep the end of the output
    // from ever arriving.
    write_end.reset();
    no_input.reset();
    impl->read_end = std::move(read_end);

    if (limited) {
        ResumeThread(impl->child.thread.get());
        impl->deadline = Clock::now() + std::min<Clock::duration>(limit, LONGEST_LIMIT);
        Impl* watched = impl.get();
        impl->watch = std::thread([watched] {
            if (!wait_until(watched->watch_over.get(), *watched->deadline)) {
                watched->stop(true);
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
        // The watch stops the tool at its limit; this keeps a tool that
        // floods its output from being read on past it meanwhile.
        if (impl_->deadline && Clock::now() >= *impl_->deadline) {
            impl_->stop(true);
            return 0;
        }
        DWORD got = 0;
        // The end of the output is ERROR_BROKEN_PIPE; any other failure ends
        // the reading too.
        if (!ReadFile(impl_->read_end.get(), buffer, wanted, &got, nullptr)) {
            if (!impl_->output_ended) {
                impl_->output_ended = Clock::now();
            }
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
            // Once its output has ended (or corvan has stopped reading it)
            // a tool has only LINGER_AFTER_OUTPUT left to end.
            const Clock::time_point grace_end =
                std::min(*impl_->deadline, impl_->output_ended.value_or(Clock::now()) + LINGER_AFTER_OUTPUT);
            if (wait_until(impl_->child.process.get(), grace_end)) {
                int expected = Impl::RUNNING;
                impl_->state.compare_exchange_strong(expected, Impl::ENDED);
            } else {
                impl_->stop(grace_end >= *impl_->deadline);
            }
            impl_->end_watch();
        }
        impl_->status = wait_for(impl_->child.process.get());
        if (impl_->state == Impl::STOPPED) {
            impl_->status = STOPPED_STATUS;
        }
        {
            const InterruptHold hold;
            forget_running_tool();
        }
        impl_->child.process.reset();
        impl_->child.thread.reset();
        impl_->job.reset();
    }
    return impl_->status;
}

bool OutputPipe::timed_out() const { return impl_->state == Impl::STOPPED; }

bool OutputPipe::stopped_at_limit() const { return impl_->state == Impl::STOPPED && impl_->at_limit; }

namespace {

// Whether corvan runs inside a job object, whose end would end the burn
// too unless the burn leaves it.
bool in_a_job() {
    BOOL in_job = FALSE;
    return IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job;
}

// Puts a handle to the run lock's burn event into the burn's own handle
// table, before the burn runs. The handle is not inheritable, so it goes to
// the burn alone (not to a console host started for it, which a handle
// inherited would reach too), and the burn's end closes it
// (DuplicateHandle: the process handle CreateProcess returns has
// PROCESS_DUP_HANDLE). A run that holds no lock has nothing to hand on.
void hand_on_burn_guard(HANDLE burn, std::intptr_t guard) {
    HANDLE copy = nullptr;
    if (guard != NO_BURN_GUARD) {
        DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(guard), burn, &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    }
}

// Starts the burn. CREATE_NO_WINDOW gives it a console of its own that has
// no window: no one can close it or type Ctrl-C into it, and the events of
// corvan's console reach only the programs attached to that console. (With
// DETACHED_PROCESS it would have no console at all, and a console program it
// started in turn would open a window of its own, which the operator could
// close.) CREATE_NEW_PROCESS_GROUP keeps it out of any group-wide
// GenerateConsoleCtrlEvent aimed at corvan.
std::optional<Child> start_burn(const CommandWords& words, HANDLE input, HANDLE output, bool hidden,
                                std::intptr_t burn_guard, const std::function<void()>& stays_in_callers_job) {
    std::optional<std::string> line = command_line(words);
    if (!line) {
        return std::nullopt;
    }
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES | (hidden ? STARTF_USESHOWWINDOW : 0);
    si.wShowWindow = SW_HIDE;
    si.hStdInput = input;
    si.hStdOutput = output;
    si.hStdError = output;
    // Suspended until it holds the run lock's burn event.
    const DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_SUSPENDED;
    // A job lets its processes' children out when it has
    // JOB_OBJECT_LIMIT_BREAKAWAY_OK and they are started with
    // CREATE_BREAKAWAY_FROM_JOB; when it (or a job it is nested in) does not,
    // CreateProcess refuses that flag with ERROR_ACCESS_DENIED. Asking
    // CreateProcess is the one answer that covers every job of a nesting;
    // QueryInformationJobObject sees only the innermost one.
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    const bool in_job = in_a_job();
    BOOL started = FALSE;
    if (in_job) {
        started = CreateProcessA(nullptr, line->data(), nullptr, nullptr, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB,
                                 nullptr, nullptr, &si, &pi);
        if (!started && GetLastError() != ERROR_ACCESS_DENIED) {
            return std::nullopt;
        }
        if (!started && stays_in_callers_job) {
            stays_in_callers_job();
        }
    }
    if (!started && !CreateProcessA(nullptr, line->data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi)) {
        return std::nullopt;
    }
    Child child;
    child.process = UniqueHandle(pi.hProcess);
    child.thread = UniqueHandle(pi.hThread);
    hand_on_burn_guard(child.process.get(), burn_guard);
    ResumeThread(child.thread.get());
    return child;
}

// Hands the bytes on: to corvan's standard output, or into `kept`. A
// console that is gone or full loses them; the burn goes on regardless.
void deliver(const char* bytes, DWORD count, BurnOutput output, std::string& kept) {
    if (output == BurnOutput::Kept) {
        keep_last_bytes(kept, std::string_view(bytes, count), BURN_OUTPUT_KEPT_BYTES);
        return;
    }
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    while (count > 0) {
        DWORD written = 0;
        if (console == nullptr || console == INVALID_HANDLE_VALUE ||
            !WriteFile(console, bytes, count, &written, nullptr) || written == 0) {
            return;
        }
        bytes += written;
        count -= written;
    }
}

// How long the relay waits for the burn's end between looks at the pipe
// while the burn prints nothing.
constexpr DWORD QUIET_WAIT_MILLISECONDS = 20;

// Passes the burn's output on as it comes until the burn has ended. ReadFile
// on an anonymous pipe cannot wait for the process too, so the pipe is only
// read when PeekNamedPipe says bytes are there; otherwise the wait is on the
// process. Once the burn has ended, what is in the pipe is the last of it,
// even if a process it left behind still holds the pipe.
void relay_until_ended(HANDLE process, HANDLE read_end, BurnOutput output, std::string& kept) {
    char buffer[4096];
    bool ended = false;
    for (;;) {
        DWORD available = 0;
        // Fails with ERROR_BROKEN_PIPE once the pipe is empty and every
        // writer has closed it.
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) {
            return;
        }
        if (available == 0) {
            if (ended) {
                return;
            }
            ended = WaitForSingleObject(process, QUIET_WAIT_MILLISECONDS) != WAIT_TIMEOUT;
            continue;
        }
        DWORD got = 0;
        if (!ReadFile(read_end, buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr)) {
            return;
        }
        deliver(buffer, got, output, kept);
    }
}

}  // namespace

BurnResult run_burn(const CommandWords& words, BurnOutput output, std::intptr_t burn_guard,
                    const std::function<void()>& stays_in_callers_job) {
    // The relay writes straight to the handle; what we buffered comes first.
    std::fflush(stdout);
    BurnResult result;
    std::optional<ChildOutputPipe> pipe = child_output_pipe();
    if (!pipe) {
        return result;
    }
    UniqueHandle read_end = std::move(pipe->read_end);
    UniqueHandle write_end = std::move(pipe->write_end);
    const bool kept = output == BurnOutput::Kept;
    UniqueHandle null_input;
    if (kept) {
        null_input = null_device();
        if (null_input.get() == nullptr) {
            return result;
        }
    }
    std::optional<Child> child = start_burn(words, kept ? null_input.get() : GetStdHandle(STD_INPUT_HANDLE),
                                            write_end.get(), kept, burn_guard, stays_in_callers_job);
    if (!child) {
        return result;
    }
    // The child has its own copies now; ours would keep the end of the
    // output from ever arriving.
    write_end.reset();
    null_input.reset();
    relay_until_ended(child->process.get(), read_end.get(), output, result.output);
    result.status = wait_for(child->process.get());
    return result;
}

void pause_milliseconds(int milliseconds) {
    Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0);
}

namespace {

// The handler runs on a thread of its own that Windows starts for the event.
std::atomic<bool> interrupt_seen{false};

// The shield's last words, while a shield lives; the lock keeps a shield
// from going away while its last words are being said.
std::mutex last_words_lock;
std::function<void(const char*)>* last_words = nullptr;
std::atomic<bool> last_words_said{false};

void say_last_words(const char* event) {
    const std::lock_guard<std::mutex> hold(last_words_lock);
    if (last_words != nullptr && *last_words && !last_words_said.exchange(true)) {
        (*last_words)(event);
    }
}

BOOL WINAPI note_interrupt(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        interrupt_seen = true;
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Windows may end the process once this returns, or once its grace
        // period has run out, whatever it answers (HandlerRoutine: "the
        // system terminates the process"); until then the burn goes on with
        // corvan waiting for it. A process run from a service is not ended
        // at a logoff: then the wait simply ends with the burn, and the run
        // stops after it like after Ctrl-C.
        interrupt_seen = true;
        say_last_words(event == CTRL_CLOSE_EVENT ? "Console closed" : event == CTRL_LOGOFF_EVENT ? "Logoff" : "Shutdown");
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

struct InterruptShield::Saved {
    std::function<void(const char*)> last_words;
};

InterruptShield::InterruptShield(std::function<void(const char*)> words)
    : saved_(std::make_unique<Saved>(Saved{std::move(words)})) {
    interrupt_seen = false;
    last_words_said = false;
    {
        const std::lock_guard<std::mutex> hold(last_words_lock);
        last_words = &saved_->last_words;
    }
    SetConsoleCtrlHandler(note_interrupt, TRUE);
}

InterruptShield::~InterruptShield() {
    SetConsoleCtrlHandler(note_interrupt, FALSE);
    const std::lock_guard<std::mutex> hold(last_words_lock);
    last_words = nullptr;
}

bool InterruptShield::interrupted() const { return interrupt_seen; }

}  // namespace platform
