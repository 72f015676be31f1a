#include "platform/burn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/burn_end.h"
#include "platform/burn_output.h"
#include "platform/child_process.h"
#include "platform/file_descriptor_posix.h"
#include "platform/interrupts.h"
#include "platform/output_tail.h"
#include "platform/run_lock.h"

namespace platform {

namespace {

// What the guardian tells corvan, each in one write shorter than PIPE_BUF,
// which a pipe never tears apart.
struct GuardianReport {
    enum Kind : int { NotStarted, Started, Stopped, Ended };
    Kind kind = Ended;
    // Started: the tool's process; Stopped: the signal; Ended: the status.
    int value = 0;
};

void report(int to_corvan, GuardianReport::Kind kind, int value) {
    const GuardianReport said{kind, value};
    // corvan may be gone (its end is no reason to stop): the write then
    // fails with EPIPE, SIGPIPE being ignored. The pipe is the guardian's
    // to write only and never blocks it: a report that does not fit (a
    // burn stopped again and again with corvan gone) is dropped.
    while (::write(to_corvan, &said, sizeof said) < 0 && errno == EINTR) {
    }
}

// The guardian: everything below runs in the child of corvan's that holds
// the run lock while the burn runs, and ends with _exit. It leaves its
// parent's session, so that a terminal's hangup, job control and keys never
// reach it or the burn, and ignores the signals that end corvan: it lives
// exactly as long as the burn, whatever happens to corvan.
[[noreturn]] void guard_the_burn(const CommandWords& words, const ChildSetup& setup, int to_corvan,
                                 int from_guardian, const BurnGuard& guard, const std::string& device) {
    ::setsid();
    // No copy of the reports' read end here, which would keep the pipe
    // alive with corvan gone and let it fill.
    ::close(from_guardian);
    ::fcntl(to_corvan, F_SETFL, ::fcntl(to_corvan, F_GETFL) | O_NONBLOCK);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const HandledInterrupt& entry : HANDLED_INTERRUPTS) {
        ::sigaction(entry.signal, &ignore, nullptr);
    }
    const int lock = guard.held() ? static_cast<int>(guard.native()) : -1;
    // The lock's descriptor is close-on-exec: the tool does not get it.
    const StartedChild started = start_child(words, setup);
    if (started.pid < 0) {
        report(to_corvan, GuardianReport::NotStarted, START_FAILED);
    } else {
        // The lock records the tool itself: should every process of
        // corvan's die, the next run still finds the burn alive.
        if (lock >= 0) {
            name_run_lock_holder(lock, started.pid, device);
        }
        report(to_corvan, GuardianReport::Started, started.pid);
        // Nothing of corvan's output is the guardian's to hold open: a
        // reader of corvan's standard output waits for the burn only.
        if (setup.output >= 0) {
            ::close(setup.output);
        }
        const int null = ::open("/dev/null", O_RDWR);
        for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            if (null >= 0 && null != standard) {
                ::dup2(null, standard);
            }
        }
        int status = 0;
        for (;;) {
            const pid_t got = ::waitpid(started.pid, &status, WUNTRACED);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                status = -1;
                break;
            }
            if (!WIFSTOPPED(status)) {
                break;
            }
            // A burn that waits stopped waits for ever, and the lock with it.
            report(to_corvan, GuardianReport::Stopped, WSTOPSIG(status));
            ::kill(started.pid, SIGCONT);
        }
        report(to_corvan, GuardianReport::Ended, status < 0 ? START_FAILED : decode(status));
    }
    if (lock >= 0) {
        name_run_lock_holder(lock, 0, "");
    }
    ::_exit(0);
}

// Reads one report; false at the end of the reports (the guardian gone).
bool next_report(int from_guardian, GuardianReport& said) {
    ssize_t got = 0;
    do {
        got = ::read(from_guardian, &said, sizeof said);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof said);
}

const char* signal_name(int signal) {
    switch (signal) {
    case SIGTTIN:
        return "SIGTTIN";
    case SIGTTOU:
        return "SIGTTOU";
    case SIGTSTP:
        return "SIGTSTP";
    case SIGSTOP:
        return "SIGSTOP";
    default:
        return "a signal";
    }
}

// How long corvan waits for a word of the guardian's between looks at the
// burn's output file, which poll cannot wait for.
constexpr int OUTPUT_LOOK_MILLISECONDS = 20;

// Hands what was added to the output file since the last look on: to
// corvan's standard output, or into `kept`. A console that is gone loses
// it; the burn goes on regardless.
void pass_on_new_output(int output, BurnOutput where, std::string& kept) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(output, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got < 0) {
            continue;
        }
        if (where == BurnOutput::Kept) {
            keep_last_bytes(kept, std::string_view(buffer, static_cast<std::size_t>(got)), BURN_OUTPUT_KEPT_BYTES);
            continue;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = ::write(STDOUT_FILENO, buffer + done, static_cast<std::size_t>(got - done));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                break;
            }
            done += written;
        }
    }
}

// Follows the guardian's reports, and the burn's output file, until the
// burn has ended; fills in the result. What a process the burn left behind
// writes after that is not waited for. Returns the flash tool's process
// when the guardian ended without a word of the burn's end; 0 otherwise
// (and -1 when it did not say which tool it started).
long follow(int from_guardian, int output, BurnOutput where, const BurnNotices& notices, BurnResult& result) {
    long tool = -1;
    for (;;) {
        pass_on_new_output(output, where, result.output);
        pollfd entry{from_guardian, POLLIN, 0};
        const int ready = ::poll(&entry, 1, OUTPUT_LOOK_MILLISECONDS);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        GuardianReport said;
        if (!next_report(from_guardian, said)) {
            result.guardian_lost = true;  // ended without a word
            return tool;
        }
        if (said.kind == GuardianReport::Started) {
            tool = said.value;
            continue;
        }
        if (said.kind == GuardianReport::Stopped) {
            if (notices.stopped) {
                notices.stopped(signal_name(said.value));
            }
            continue;
        }
        result.status = said.value;
        break;
    }
    pass_on_new_output(output, where, result.output);
    return 0;
}

// Waits for the flash tool of a burn whose guardian was lost, passing its
// output on meanwhile. corvan is a child subreaper: the tool is its child
// now, once the guardian is reaped; else it is looked at now and then.
void wait_for_orphaned_burn(long tool, const std::string& start, int output, BurnOutput where,
                            BurnResult& result) {
    if (tool <= 0) {
        return;
    }
    for (;;) {
        pass_on_new_output(output, where, result.output);
        siginfo_t info{};
        const int waited = ::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG);
        if (waited == 0 && info.si_pid == tool) {
            break;
        }
        if (waited < 0 && errno != EINTR && (start.empty() || process_start_time(tool) != start)) {
            break;
        }
        ::poll(nullptr, 0, OUTPUT_LOOK_MILLISECONDS);
    }
    pass_on_new_output(output, where, result.output);
}

// The output file's making: for corvan's account alone (the tool may print
// what others must not read), never through a link.
NewFile create_output_file(const std::string& path, FileDescriptor& made) {
    made = FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600));
    if (made.get() >= 0) {
        return NewFile::made;
    }
    return errno == EEXIST ? NewFile::exists : NewFile::failed;
}

}  // namespace

// No signal ends a POSIX process whatever its handler does: there are no
// last words to give.
BurnResult run_burn(const CommandWords& words, BurnOutput output, const BurnGuard& guard, const BurnNotices& notices,
                    const std::string& device, const std::string& output_file) {
    // What we buffered comes before the burn's output.
    std::fflush(stdout);
    std::fflush(stderr);
    const InterruptShield shield;
    BurnResult result;
    // The guardian keeps the descriptor open; one that is not open cannot
    // keep the lock, and a burn without it is not run.
    if (guard.held() && ::fcntl(static_cast<int>(guard.native()), F_GETFD) < 0) {
        result.guard_not_handed_on = std::strerror(errno);
        return end_burn(result, shield, notices);
    }
    FileDescriptor write_end;
    const std::optional<std::string> made = make_burn_output_file(
        output_file, [&write_end](const std::string& name) { return create_output_file(name, write_end); },
        [](const std::string& name) { return ::unlink(name.c_str()) == 0; });
    if (!made) {
        return end_burn(result, shield, notices);
    }
    const std::string& path = *made;
    const FileDescriptor read_end(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    int fds[2];
    if (read_end.get() < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
        ::unlink(path.c_str());
        return end_burn(result, shield, notices);
    }
    const FileDescriptor from_guardian(fds[0]);
    FileDescriptor to_corvan(fds[1]);
    ChildSetup setup;
    setup.burn = true;
    // A group of its own in the guardian's session: nothing aimed at the
    // guardian's group reaches it either.
    setup.own_group = true;
    setup.errors_into_output = true;
    setup.null_input = output == BurnOutput::Kept;
    setup.output = write_end.get();
    // A burn whose guardian dies comes to corvan, which waits for it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    // corvan runs one thread, so the child may go on without an exec.
    const pid_t guardian = ::fork();
    if (guardian < 0) {
        if (guard.held()) {
            result.guard_not_handed_on = std::strerror(errno);
        }
        ::unlink(path.c_str());
        return end_burn(result, shield, notices);
    }
    if (guardian == 0) {
        guard_the_burn(words, setup, to_corvan.get(), from_guardian.get(), guard, device);
    }
    // The guardian has its own copies now; ours would keep the end of the
    // reports from ever arriving.
    to_corvan.reset();
    write_end.reset();
    long tool = follow(from_guardian.get(), read_end.get(), output, notices, result);
    wait_for(guardian);
    if (result.guardian_lost) {
        // The guardian was killed: the burn may go on, and corvan goes on to
        // nothing else before it has ended. Which tool it is, the guardian
        // said, or the lock records.
        std::string start;
        if (guard.held()) {
            const BurningTool recorded = burning_tool(static_cast<int>(guard.native()));
            if (tool <= 0 || recorded.pid == tool) {
                tool = recorded.pid;
                start = recorded.start;
            }
        }
        wait_for_orphaned_burn(tool, start, read_end.get(), output, result);
        if (guard.held()) {
            name_run_lock_holder(static_cast<int>(guard.native()), 0, "");
        }
    }
    end_burn(result, shield, notices);
    // Its entry is logged: the file has done its part.
    ::unlink(path.c_str());
    return result;
}

}  // namespace platform
