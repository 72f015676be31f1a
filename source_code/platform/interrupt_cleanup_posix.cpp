#include "platform/interrupt_cleanup.h"

#include <csignal>
#include <iterator>

#include <signal.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// All a signal handler may touch: written only while the signals are
// blocked, so the handler never sees half a record.
volatile std::sig_atomic_t tool_pid = 0;
volatile std::sig_atomic_t tool_own_group = 0;
const char* volatile temporary_path = nullptr;

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : ENDING_SIGNALS) {
        sigaddset(&set, signal_number);
    }
    return set;
}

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

}  // namespace

void clean_up_on_interrupt() {
    struct sigaction action {};
    action.sa_handler = clean_up_and_end;
    action.sa_mask = ending_signals();
    action.sa_flags = SA_RESETHAND;
    for (const int signal_number : ENDING_SIGNALS) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            (current.sa_flags & SA_SIGINFO) == 0) {
            ::sigaction(signal_number, &action, nullptr);
        }
    }
}

InterruptHold::InterruptHold() {
    const sigset_t block = ending_signals();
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

}  // namespace platform
