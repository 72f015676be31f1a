#include "platform/process.h"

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
    explicit SpawnAttributes(bool own_group) {
        ok_ = posix_spawnattr_init(&attributes_) == 0;
        if (!ok_) {
            return;
        }
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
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

// Waits for the process until `deadline`. Returns its decoded status, or
// nothing when it is still running at the deadline.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    const auto reap = [&] {
        pid_t got = 0;
        do {
            got = ::waitpid(pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        return got;
    };
    pid_t got = reap();
    if (got == 0) {
        FileDescriptor ended(process_descriptor(pid));
        auto pause = std::chrono::milliseconds(1);
        while (got == 0 && Clock::now() < deadline) {
            if (ended.get() >= 0) {
                pollfd entry{ended.get(), POLLIN, 0};
                ::poll(&entry, 1, poll_milliseconds(deadline));
            } else {
                // Without a process descriptor: look again, less often the
                // longer the tool takes.
                std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
                pause = std::min(pause * 2, std::chrono::milliseconds(50));
            }
            got = reap();
        }
    }
    if (got == 0) {
        return std::nullopt;
    }
    return got < 0 ? START_FAILED : decode(status);
}

}  // namespace

struct OutputPipe::Impl {
    FileDescriptor read_end;
    pid_t pid = -1;
    std::optional<Clock::time_point> deadline;
    bool closed = false;
    bool timed_out = false;
    int status = START_FAILED;

    // The tool leads its own process group, and it is not reaped yet, so the
    // group cannot have been handed to anyone else.
    void stop() {
        timed_out = true;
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

    SpawnFileActions actions;
    if (!actions.dup2(write_end.get(), STDOUT_FILENO)) {
        return nullptr;
    }
    if (errors == ErrorOutput::MergedIntoOutput && !actions.dup2(write_end.get(), STDERR_FILENO)) {
        return nullptr;
    }
    const SpawnAttributes attributes(limited);
    const pid_t pid = spawn(words, actions, attributes);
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
            pollfd entry{impl_->read_end.get(), POLLIN, 0};
            const int ready = ::poll(&entry, 1, poll_milliseconds(*impl_->deadline));
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return 0;
            }
            if (ready == 0) {
                if (Clock::now() < *impl_->deadline) {
                    continue;
                }
                impl_->stop();
                return 0;
            }
        }
        const ssize_t got = ::read(impl_->read_end.get(), buffer, capacity);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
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
            if (const std::optional<int> status = wait_until(impl_->pid, *impl_->deadline)) {
                impl_->status = *status;
                return impl_->status;
            }
            impl_->stop();
        }
        impl_->status = wait_for(impl_->pid);
        if (impl_->timed_out) {
            impl_->status = STOPPED_STATUS;
        }
    }
    return impl_->status;
}

bool OutputPipe::timed_out() const { return impl_->timed_out; }

int run_console(const CommandWords& words, ErrorOutput errors) {
    std::fflush(stdout);
    SpawnFileActions actions;
    if (errors == ErrorOutput::MergedIntoOutput && !actions.dup2(STDOUT_FILENO, STDERR_FILENO)) {
        return START_FAILED;
    }
    const SpawnAttributes attributes(true);
    const pid_t pid = spawn(words, actions, attributes);
    return pid < 0 ? START_FAILED : wait_for(pid);
}

int run_hidden(const CommandWords& words) {
    // No window to hide here: the tool is started directly and waited for.
    std::fflush(stdout);
    SpawnFileActions actions;
    const SpawnAttributes attributes(true);
    const pid_t pid = spawn(words, actions, attributes);
    return pid < 0 ? START_FAILED : wait_for(pid);
}

void pause_milliseconds(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {

// Written by the handler, read after the shield's end: all a handler may
// touch.
volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void note_interrupt(int) { interrupt_seen = 1; }

constexpr int SHIELDED_SIGNALS[] = {SIGINT, SIGTERM};

}  // namespace

struct InterruptShield::Saved {
    struct sigaction previous[std::size(SHIELDED_SIGNALS)];
};

InterruptShield::InterruptShield() : saved_(std::make_unique<Saved>()) {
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
