#include "platform/burn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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
    enum Kind : int { NotStarted, Stopped, Ended };
    Kind kind = Ended;
    // Stopped: the signal; Ended: the status.
    int value = 0;
};

void report(int to_corvan, GuardianReport::Kind kind, int value) {
    const GuardianReport said{kind, value};
    // corvan may be gone (its end is no reason to stop): the write then
    // fails with EPIPE, SIGPIPE being ignored.
    while (::write(to_corvan, &said, sizeof said) < 0 && errno == EINTR) {
    }
}

// The guardian: everything below runs in the child of corvan's that holds
// the run lock while the burn runs, and ends with _exit. It leaves its
// parent's session, so that a terminal's hangup, job control and keys never
// reach it or the burn, and ignores the signals that end corvan: it lives
// exactly as long as the burn, whatever happens to corvan.
[[noreturn]] void guard_the_burn(const CommandWords& words, const ChildSetup& setup, int to_corvan,
                                 const BurnGuard& guard, const std::string& device) {
    ::setsid();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const HandledInterrupt& entry : HANDLED_INTERRUPTS) {
        ::sigaction(entry.signal, &ignore, nullptr);
    }
    const int lock = guard.held() ? static_cast<int>(guard.native()) : -1;
    if (lock >= 0) {
        name_run_lock_holder(lock, ::getpid(), device);
    }
    // The lock's descriptor is close-on-exec: the tool does not get it.
    const StartedChild started = start_child(words, setup);
    if (started.pid < 0) {
        report(to_corvan, GuardianReport::NotStarted, START_FAILED);
    } else {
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

// Follows the guardian's reports, and a kept burn's output into `kept`,
// until the burn has ended; fills in the result. Reading the output stops at
// its end or, when a process the burn left behind holds it open, once the
// burn itself has ended and what was already written is read.
void follow(int from_guardian, int output, const BurnNotices& notices, BurnResult& result) {
    char buffer[4096];
    bool output_open = output >= 0;
    for (;;) {
        pollfd entries[2] = {{from_guardian, POLLIN, 0}, {output, POLLIN, 0}};
        const int ready = ::poll(entries, output_open ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (output_open && entries[1].revents != 0) {
            const ssize_t got = ::read(output, buffer, sizeof buffer);
            if (got > 0) {
                keep_last_bytes(result.output, std::string_view(buffer, static_cast<std::size_t>(got)),
                                BURN_OUTPUT_KEPT_BYTES);
                continue;
            }
            if (got == 0 || errno != EINTR) {
                output_open = false;  // the end of the output
            }
            continue;
        }
        if (entries[0].revents == 0) {
            continue;
        }
        GuardianReport said;
        if (!next_report(from_guardian, said)) {
            break;  // the guardian ended without a word: nothing is known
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
    if (output_open && result.status != START_FAILED) {
        // Ended with its output still open elsewhere: what is in the pipe
        // now is the last of it.
        ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
        ssize_t more = 0;
        while ((more = ::read(output, buffer, sizeof buffer)) > 0) {
            keep_last_bytes(result.output, std::string_view(buffer, static_cast<std::size_t>(more)),
                            BURN_OUTPUT_KEPT_BYTES);
        }
    }
}

// Tells the caller the burn has ended, still shielded, and hands the result
// back with every interrupt seen until then.
BurnResult finish(BurnResult& result, const InterruptShield& shield, const BurnNotices& notices) {
    result.interrupted = shield.interrupted();
    if (notices.ended) {
        notices.ended(result);
    }
    result.interrupted = shield.interrupted();
    return result;
}

}  // namespace

// No signal ends a POSIX process whatever its handler does: there are no
// last words to give.
BurnResult run_burn(const CommandWords& words, BurnOutput output, const BurnGuard& guard, const BurnNotices& notices,
                    const std::string& device) {
    // The burn writes straight to the descriptors; what we buffered comes
    // first.
    std::fflush(stdout);
    std::fflush(stderr);
    const InterruptShield shield;
    BurnResult result;
    // The guardian keeps the descriptor open; one that is not open cannot
    // keep the lock, and a burn without it is not run.
    if (guard.held() && ::fcntl(static_cast<int>(guard.native()), F_GETFD) < 0) {
        result.guard_not_handed_on = std::strerror(errno);
        return finish(result, shield, notices);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return finish(result, shield, notices);
    }
    const FileDescriptor from_guardian(fds[0]);
    FileDescriptor to_corvan(fds[1]);
    FileDescriptor read_end;
    FileDescriptor write_end;
    ChildSetup setup;
    setup.burn = true;
    // A group of its own in the guardian's session: nothing aimed at the
    // guardian's group reaches it either.
    setup.own_group = true;
    setup.errors_into_output = true;
    setup.null_input = output == BurnOutput::Kept;
    if (output == BurnOutput::Kept) {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return finish(result, shield, notices);
        }
        read_end = FileDescriptor(fds[0]);
        write_end = FileDescriptor(fds[1]);
        setup.output = write_end.get();
    }
    // corvan runs one thread, so the child may go on without an exec.
    const pid_t guardian = ::fork();
    if (guardian < 0) {
        if (guard.held()) {
            result.guard_not_handed_on = std::strerror(errno);
        }
        return finish(result, shield, notices);
    }
    if (guardian == 0) {
        guard_the_burn(words, setup, to_corvan.get(), guard, device);
    }
    // The guardian and the burn have their own copies now; ours would keep
    // the end of the reports and of the output from ever arriving.
    to_corvan.reset();
    write_end.reset();
    follow(from_guardian.get(), read_end.get(), notices, result);
    wait_for(guardian);
    return finish(result, shield, notices);
}

}  // namespace platform
