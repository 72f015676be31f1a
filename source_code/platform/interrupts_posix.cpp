#include "platform/interrupts.h"

#include <csignal>
#include <iterator>

#include <signal.h>
#include <unistd.h>

namespace platform {

namespace {

// The signals whose action is `action` outside a burn (`during` false) or
// during one.
sigset_t signals_that(OnInterrupt action, bool during) {
    sigset_t set;
    sigemptyset(&set);
    for (const HandledInterrupt& entry : HANDLED_INTERRUPTS) {
        if ((during ? entry.during_a_burn : entry.outside_a_burn) == action) {
            sigaddset(&set, entry.signal);
        }
    }
    return set;
}

// All a signal handler may touch: written only while the signals are
// blocked, so the handler never sees half a record.
volatile std::sig_atomic_t tool_pid = 0;
volatile std::sig_atomic_t tool_own_group = 0;
const char* volatile temporary_path = nullptr;

// kill() and unlink() are async-signal-safe. The tool gets SIGKILL, as a
// tool stopped at its time limit does.
extern "C" void clean_up_and_end(int signal_number) {
    if (const pid_t pid = static_cast<pid_t>(tool_pid); pid > 0) {
        ::kill(tool_own_group != 0 ? -pid : pid, SIGKILL);
    }
    if (const char* path = temporary_path) {
        ::unlink(path);
    }
    // SA_RESETHAND has put the default action back: the signal, held back
    // while this handler runs, ends corvan as soon as it returns.
    ::raise(signal_number);
}

bool at_default(int signal_number) {
    struct sigaction current {};
    return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
           (current.sa_flags & SA_SIGINFO) == 0;
}

}  // namespace

void handle_interrupts() {
    struct sigaction clean_up {};
    clean_up.sa_handler = clean_up_and_end;
    clean_up.sa_mask = signals_that(OnInterrupt::CleanUpAndEnd, false);
    clean_up.sa_flags = SA_RESETHAND;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const HandledInterrupt& entry : HANDLED_INTERRUPTS) {
        if (entry.outside_a_burn == OnInterrupt::Ignored) {
            ::sigaction(entry.signal, &ignore, nullptr);
        } else if (entry.outside_a_burn == OnInterrupt::CleanUpAndEnd && at_default(entry.signal)) {
            ::sigaction(entry.signal, &clean_up, nullptr);
        }
    }
}

InterruptHold::InterruptHold() {
    const sigset_t block = signals_that(OnInterrupt::CleanUpAndEnd, false);
    ::sigprocmask(SIG_BLOCK, &block, &previous_);
}

InterruptHold::~InterruptHold() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void record_running_tool(pid_t pid, bool own_group) {
    tool_own_group = own_group ? 1 : 0;
    tool_pid = pid;
}

void forget_running_tool() { tool_pid = 0; }

void record_temporary_file(const std::string& path) { temporary_path = path.c_str(); }

void forget_temporary_file() { temporary_path = nullptr; }

namespace {

// Written by the handler, read after the shield's end: all a handler may
// touch.
volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void note_interrupt(int) { interrupt_seen = 1; }

}  // namespace

struct InterruptShield::Saved {
    struct sigaction previous[std::size(HANDLED_INTERRUPTS)];
};

// No signal ends a POSIX process whatever its handler does, so there are no
// last words to say.
InterruptShield::InterruptShield(LastWords) : saved_(std::make_unique<Saved>()) {
    interrupt_seen = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    // Restarted calls keep the console output and the log writes going; the
    // wait for the burn retries on EINTR anyway.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(HANDLED_INTERRUPTS); ++i) {
        const HandledInterrupt& entry = HANDLED_INTERRUPTS[i];
        const bool noted = entry.during_a_burn == OnInterrupt::Noted;
        // The others keep their action; saved all the same, so that the
        // end of the shield puts every one back alike.
        ::sigaction(entry.signal, noted ? &action : nullptr, &saved_->previous[i]);
    }
}

InterruptShield::~InterruptShield() {
    for (std::size_t i = 0; i < std::size(HANDLED_INTERRUPTS); ++i) {
        if (HANDLED_INTERRUPTS[i].during_a_burn == OnInterrupt::Noted) {
            ::sigaction(HANDLED_INTERRUPTS[i].signal, &saved_->previous[i], nullptr);
        }
    }
}

bool InterruptShield::interrupted() const { return interrupt_seen != 0; }

}  // namespace platform
