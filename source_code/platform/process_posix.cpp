#include "platform/process.h"
#include "platform/interrupt_cleanup.h"

#include "platform/output_tail.h"
#include "platform/run_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/file_descriptor_posix.h"

extern char** environ;

namespace platform {

namespace {

class SpawnFileActions {
public:
    SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    bool ok() const { return ok_; }
    bool dup2(int from, int to) { return ok_ && posix_spawn_file_actions_adddup2(&actions_, from, to) == 0; }
    // `path` must live until the spawn.
    bool open(int fd, const char* path, int flags) {
        return ok_ && posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0) == 0;
    }
    bool close(int fd) { return ok_ && posix_spawn_file_actions_addclose(&actions_, fd) == 0; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Every tool gets its own process group, so that an interrupt aimed at
// corvan's group misses it and a stopped tool can be killed with whatever it
// started; and SIGPIPE, SIGINT and SIGTERM at their defaults, because corvan
// ignores or catches them and an ignored signal would stay ignored in the
// tool.
class SpawnAttributes {
public:
    explicit SpawnAttributes(bool own_group, bool default_sigpipe = true) {
        ok_ = posix_spawnattr_init(&attributes_) == 0;
        if (!ok_) {
            return;
        }
        sigset_t defaults;
        sigemptyset(&defaults);
        if (default_sigpipe) {
            sigaddset(&defaults, SIGPIPE);
        }
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        const int flags = POSIX_SPAWN_SETSIGDEF | (own_group ? POSIX_SPAWN_SETPGROUP : 0);
        ok_ = posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
              posix_spawnattr_setpgroup(&attributes_, 0) == 0 && posix_spawnattr_setflags(&attributes_, static_cast<short>(flags)) == 0;
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    bool ok() const { return ok_; }
    const posix_spawnattr_t* get() const { return &attributes_; }

    // The tool starts with no signal blocked, whatever the caller blocks
    // around the start.
    bool clear_mask() {
        short flags = 0;
        sigset_t none;
        sigemptyset(&none);
        ok_ = ok_ && posix_spawnattr_getflags(&attributes_, &flags) == 0 &&
              posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
              posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK)) == 0;
        return ok_;
    }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

// Starts the tool; returns its process id, or -1.
pid_t spawn(const CommandWords& words, const SpawnFileActions& actions, const SpawnAttributes& attributes) {
    if (words.empty() || words.front().empty() || !actions.ok() || !attributes.ok()) {
        return -1;
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// posix_spawnp reports a program that cannot be executed through the child's
// exit status 127 on some C libraries rather than through its own result;
// glibc reports it directly, which is what START_FAILED relies on.
int decode(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return START_FAILED;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return START_FAILED;
        }
    }
    return decode(status);
}

using Clock = std::chrono::steady_clock;

// Far enough for any caller, near enough that the deadline cannot overflow.
constexpr auto LONGEST_LIMIT = std::chrono::hours(24 * 365 * 10);

// Milliseconds left until `deadline` for one poll() call: at least 0, at
// most what an int holds (a later call waits for the rest).
int poll_milliseconds(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// A descriptor that becomes readable when the process ends, where the kernel
// offers one (Linux 5.3 and later); -1 elsewhere.
int process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// True once the process has ended; it is left unreaped (a zombie), so its
// process id and group stay its own until the caller reaps it. An error
// counts as ended: the reaping then reports it.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    int result = 0;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    return result < 0 || info.si_pid != 0;
}

// Waits until the process has ended, without reaping it, or until
// `deadline` when one is given. Returns whether it has ended.
bool wait_until_ended(pid_t pid, std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
            if (errno != EINTR) {
                break;
            }
        }
        return true;
    }
    if (has_ended(pid)) {
        return true;
    }
    FileDescriptor ended(process_descriptor(pid));
    auto pause = std::chrono::milliseconds(1);
    while (Clock::now() < *deadline) {
        if (ended.get() >= 0) {
            pollfd entry{ended.get(), POLLIN, 0};
            ::poll(&entry, 1, poll_milliseconds(*deadline));
        } else {
            // Without a process descriptor: look again, less often the
            // longer the tool takes.
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - Clock::now()));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        if (has_ended(pid)) {
            return true;
        }
    }
    return false;
}

}  // namespace

struct OutputPipe::Impl {
    FileDescriptor read_end;
    pid_t pid = -1;
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::time_point> output_ended;
    bool closed = false;
    bool timed_out = false;
    bool stopped_at_limit = false;
    int status = START_FAILED;

    // The tool leads its own process group, and it is not reaped yet, so the
    // group cannot have been handed to anyone else.
    void stop(bool at_limit) {
        timed_out = true;
        stopped_at_limit = at_limit;
        ::kill(-pid, SIGKILL);
    }
};

OutputPipe::OutputPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputPipe::~OutputPipe() { close(); }

std::unique_ptr<OutputPipe> OutputPipe::open(const CommandWords& words, ErrorOutput errors,
                                             std::chrono::milliseconds limit) {
    const bool limited = limit > NO_TIME_LIMIT;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    FileDescriptor read_end(fds[0]);
    FileDescriptor write_end(fds[1]);

    // The operator's answers on corvan's standard input are not the tool's.
    SpawnFileActions actions;
    if (!actions.open(STDIN_FILENO, "/dev/null", O_RDONLY) || !actions.dup2(write_end.get(), STDOUT_FILENO)) {
        return nullptr;
    }
    if (errors == ErrorOutput::MergedIntoOutput && !actions.dup2(write_end.get(), STDERR_FILENO)) {
        return nullptr;
    }
    SpawnAttributes attributes(limited);
    if (!attributes.clear_mask()) {
        return nullptr;
    }
    pid_t pid = -1;
    {
        // Started and recorded together: an interrupt in between would end
        // corvan and leave the tool running.
        const InterruptHold hold;
        pid = spawn(words, actions, attributes);
        if (pid >= 0) {
            record_running_tool(pid, limited);
        }
    }
    if (pid < 0) {
        return nullptr;
    }
    write_end.reset();

    auto impl = std::make_unique<Impl>();
    impl->read_end = std::move(read_end);
    impl->pid = pid;
    if (limited) {
        impl->deadline = Clock::now() + std::min<Clock::duration>(limit, LONGEST_LIMIT);
    }
    return std::unique_ptr<OutputPipe>(new OutputPipe(std::move(impl)));
}

std::size_t OutputPipe::read_some(char* buffer, std::size_t capacity) {
    if (impl_->closed || impl_->timed_out) {
        return 0;
    }
    for (;;) {
        if (impl_->deadline) {
            // Looked at before every read, not only when the pipe is empty:
            // a tool that floods its output must be stopped on time too.
            if (Clock::now() >= *impl_->deadline) {
                impl_->stop(true);
                return 0;
            }
            pollfd entry{impl_->read_end.get(), POLLIN, 0};
            const int ready = ::poll(&entry, 1, poll_milliseconds(*impl_->deadline));
            if (ready < 0 && errno != EINTR) {
                return 0;
            }
            if (ready <= 0) {
                continue;
            }
        }
        const ssize_t got = ::read(impl_->read_end.get(), buffer, capacity);
        if (got > 0) {
            return static_cast<std::size_t>(got);
        }
        if (got == 0) {
            if (!impl_->output_ended) {
                impl_->output_ended = Clock::now();
            }
            return 0;
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

int OutputPipe::close() {
    if (!impl_->closed) {
        impl_->closed = true;
        impl_->read_end.reset();
        if (impl_->deadline && !impl_->timed_out) {
            // Once its output has ended (or corvan has stopped reading it)
            // a tool has only LINGER_AFTER_OUTPUT left to end.
            const Clock::time_point grace_end =
                std::min(*impl_->deadline, impl_->output_ended.value_or(Clock::now()) + LINGER_AFTER_OUTPUT);
            if (!wait_until_ended(impl_->pid, grace_end)) {
                impl_->stop(grace_end >= *impl_->deadline);
            }
        } else if (!impl_->deadline) {
            wait_until_ended(impl_->pid, std::nullopt);
        }
        {
            // Forgotten before it is reaped, while its process id is still
            // its own.
            const InterruptHold hold;
            forget_running_tool();
        }
        impl_->status = wait_for(impl_->pid);
        if (impl_->timed_out) {
            impl_->status = STOPPED_STATUS;
        }
    }
    return impl_->status;
}

bool OutputPipe::timed_out() const { return impl_->timed_out; }

bool OutputPipe::stopped_at_limit() const { return impl_->stopped_at_limit; }

namespace {

// Reads a kept burn's output into `kept` until the burn has ended, and
// returns its status. Reading stops at the end of the output or, when a
// process the burn left behind holds the pipe open, once the burn itself has
// ended and what was already written is read.
int keep_output_until_ended(pid_t pid, int read_end, std::string& kept) {
    const FileDescriptor ended(process_descriptor(pid));
    char buffer[4096];
    for (;;) {
        pollfd entries[2] = {{read_end, POLLIN, 0}, {ended.get(), POLLIN, 0}};
        // Without a process descriptor the burn's end is looked for now and
        // then; the output's end usually comes first anyway.
        const int ready = ::poll(entries, ended.get() >= 0 ? 2 : 1, ended.get() >= 0 ? -1 : 50);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0 && entries[0].revents != 0) {
            const ssize_t got = ::read(read_end, buffer, sizeof buffer);
            if (got > 0) {
                keep_last_bytes(kept, std::string_view(buffer, static_cast<std::size_t>(got)), BURN_OUTPUT_KEPT_BYTES);
                continue;
            }
            if (got == 0 || errno != EINTR) {
                break;  // the end of the output
            }
            continue;
        }
        int status = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            continue;
        }
        if (got < 0) {
            return START_FAILED;
        }
        // Ended with its output still open elsewhere: what is in the pipe
        // now is the last of it.
        ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);
        ssize_t more = 0;
        while ((more = ::read(read_end, buffer, sizeof buffer)) > 0) {
            keep_last_bytes(kept, std::string_view(buffer, static_cast<std::size_t>(more)), BURN_OUTPUT_KEPT_BYTES);
        }
        return decode(status);
    }
    return wait_for(pid);
}

// A burn must not die of its reader's end: of corvan's, when corvan is
// killed while reading a silent burn's output, or of whatever reads corvan's
// console through a pipe. It starts with SIGPIPE ignored, which exec keeps
// (posix_spawn can only reset a signal to its default, so the ignoring is
// corvan's own for the moment of the start), and then a write nobody reads
// only fails.
pid_t spawn_burn(const CommandWords& words, const SpawnFileActions& actions, const SpawnAttributes& attributes) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous);
    const pid_t pid = spawn(words, actions, attributes);
    ::sigaction(SIGPIPE, &previous, nullptr);
    return pid;
}

}  // namespace

BurnResult run_burn(const CommandWords& words, BurnOutput output, std::intptr_t guard, const std::function<void()>&) {
    // The child writes straight to the descriptors; what we buffered comes
    // first.
    std::fflush(stdout);
    BurnResult result;
    SpawnFileActions actions;
    // The burn keeps the run lock: an flock belongs to the open file
    // description, which the burn's inherited descriptor shares, so the lock
    // holds until both corvan and the burn have closed it. A dup2 of a
    // descriptor onto itself clears close-on-exec for the child alone
    // (posix_spawn_file_actions_adddup2 in POSIX.1-2024; glibc since 2.29).
    if (guard != NO_BURN_GUARD && !actions.dup2(static_cast<int>(guard), static_cast<int>(guard))) {
        return result;
    }
    const SpawnAttributes attributes(true, false);
    if (output == BurnOutput::Console) {
        if (!actions.dup2(STDOUT_FILENO, STDERR_FILENO)) {
            return result;
        }
        const pid_t pid = spawn_burn(words, actions, attributes);
        result.status = pid < 0 ? START_FAILED : wait_for(pid);
        return result;
    }

    const FileDescriptor null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int fds[2];
    if (null_input.get() < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
        return result;
    }
    const FileDescriptor read_end(fds[0]);
    FileDescriptor write_end(fds[1]);
    if (!actions.dup2(null_input.get(), STDIN_FILENO) || !actions.dup2(write_end.get(), STDOUT_FILENO) ||
        !actions.dup2(write_end.get(), STDERR_FILENO)) {
        return result;
    }
    const pid_t pid = spawn_burn(words, actions, attributes);
    if (pid < 0) {
        return result;
    }
    // The child has its own copies now; ours would keep the end of the
    // output from ever arriving.
    write_end.reset();
    result.status = keep_output_until_ended(pid, read_end.get(), result.output);
    return result;
}

void pause_milliseconds(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {

// Written by the handler, read after the shield's end: all a handler may
// touch.
volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void note_interrupt(int) { interrupt_seen = 1; }

// What ends corvan from outside but SIGKILL: an interrupt, a request to end,
// a closed terminal or ssh session, a quit key.
constexpr int SHIELDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

struct InterruptShield::Saved {
    struct sigaction previous[std::size(SHIELDED_SIGNALS)];
};

// No signal ends a POSIX process whatever its handler does, so there are no
// last words to say.
InterruptShield::InterruptShield(std::function<void(const char*)>) : saved_(std::make_unique<Saved>()) {
    interrupt_seen = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    // Restarted calls keep the console output and the log writes going; the
    // wait for the burn retries on EINTR anyway.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(SHIELDED_SIGNALS); ++i) {
        ::sigaction(SHIELDED_SIGNALS[i], &action, &saved_->previous[i]);
    }
}

InterruptShield::~InterruptShield() {
    for (std::size_t i = 0; i < std::size(SHIELDED_SIGNALS); ++i) {
        ::sigaction(SHIELDED_SIGNALS[i], &saved_->previous[i], nullptr);
    }
}

bool InterruptShield::interrupted() const { return interrupt_seen != 0; }

}  // namespace platform
