#include "platform/child_process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/file_descriptor_posix.h"
#include "platform/interrupts.h"

extern char** environ;

namespace platform {

namespace {

// The posix_spawn set-up of a child; the first failure is kept with its
// reason, and every later step is then skipped.
class SpawnSetup {
public:
    SpawnSetup() {
        const int actions = posix_spawn_file_actions_init(&actions_);
        actions_made_ = actions == 0;
        check(actions, "file actions");
        const int attributes = posix_spawnattr_init(&attributes_);
        attributes_made_ = attributes == 0;
        check(attributes, "attributes");
    }
    ~SpawnSetup() {
        if (actions_made_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
        if (attributes_made_) {
            posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void dup2(int from, int to) { check(posix_spawn_file_actions_adddup2(&actions_, from, to), "dup2"); }
    // `path` must live until the spawn.
    void open(int fd, const char* path, int flags) {
        check(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0), "open");
    }
    void signals(const sigset_t& defaults, bool own_group, pid_t group) {
        sigset_t none;
        sigemptyset(&none);
        const int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | (own_group ? POSIX_SPAWN_SETPGROUP : 0);
        check(posix_spawnattr_setsigdefault(&attributes_, &defaults), "signal defaults");
        check(posix_spawnattr_setsigmask(&attributes_, &none), "signal mask");
        check(posix_spawnattr_setpgroup(&attributes_, group), "process group");
        check(posix_spawnattr_setflags(&attributes_, static_cast<short>(flags)), "flags");
    }

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    void check(int result, const char* step) {
        if (result != 0 && failure_.empty()) {
            failure_ = std::string("posix_spawn ") + step + ": " + std::strerror(result);
        }
    }

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool actions_made_ = false;
    bool attributes_made_ = false;
    std::string failure_;
};

InChild in_child(const HandledInterrupt& entry, bool burn) { return burn ? entry.in_a_burn : entry.in_a_tool; }

// posix_spawn can only reset a signal to its default; a signal the child
// must start with ignored is ignored by corvan for the moment of the start,
// and exec keeps it ignored.
class IgnoredForTheStart {
public:
    explicit IgnoredForTheStart(bool burn) : burn_(burn) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (std::size_t i = 0; i < std::size(HANDLED_INTERRUPTS); ++i) {
            if (in_child(HANDLED_INTERRUPTS[i], burn_) == InChild::Ignored) {
                ::sigaction(HANDLED_INTERRUPTS[i].signal, &ignore, &previous_[i]);
            }
        }
    }
    ~IgnoredForTheStart() {
        for (std::size_t i = 0; i < std::size(HANDLED_INTERRUPTS); ++i) {
            if (in_child(HANDLED_INTERRUPTS[i], burn_) == InChild::Ignored) {
                ::sigaction(HANDLED_INTERRUPTS[i].signal, &previous_[i], nullptr);
            }
        }
    }
    IgnoredForTheStart(const IgnoredForTheStart&) = delete;
    IgnoredForTheStart& operator=(const IgnoredForTheStart&) = delete;

private:
    bool burn_;
    struct sigaction previous_[std::size(HANDLED_INTERRUPTS)] {};
};

}  // namespace

bool has_ended(pid_t pid) {
    siginfo_t info{};
    int result = 0;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    return result < 0 || info.si_pid != 0;
}

StartedChild start_child(const CommandWords& words, const ChildSetup& setup) {
    StartedChild started;
    if (words.empty() || words.front().empty()) {
        started.failure = "no program named";
        return started;
    }
    SpawnSetup spawn;
    if (setup.null_input) {
        spawn.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    }
    if (setup.output >= 0) {
        spawn.dup2(setup.output, STDOUT_FILENO);
    }
    if (setup.errors_into_output) {
        spawn.dup2(setup.output >= 0 ? setup.output : STDOUT_FILENO, STDERR_FILENO);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const HandledInterrupt& entry : HANDLED_INTERRUPTS) {
        if (in_child(entry, setup.burn) == InChild::Default) {
            sigaddset(&defaults, entry.signal);
        }
    }
    spawn.signals(defaults, setup.own_group, setup.group);
    if (!spawn.ok()) {
        started.failure = spawn.failure();
        return started;
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const IgnoredForTheStart ignored(setup.burn);
    // glibc reports a program that cannot be executed through posix_spawnp's
    // own result, which is what START_FAILED relies on; some C libraries
    // report it through the child's exit status 127 instead.
    const int result = posix_spawnp(&started.pid, argv[0], spawn.actions(), spawn.attributes(), argv.data(), environ);
    if (result != 0) {
        started.pid = -1;
        started.failure = std::strerror(result);
    }
    return started;
}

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

int process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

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
            ::poll(&entry, 1, static_cast<int>(milliseconds_until(*deadline, INT_MAX)));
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

}  // namespace platform
