#pragma once
// Starting a child process and waiting for it, for the tool runs and the
// burns alike; inside the platform layer only. Its two implementations are
// child_process_posix.cpp and child_process_win32.cpp.
//
// A ChildSetup says everything a child is started with; what a later kind
// of child needs handed on (a descriptor, a handle) is one more of its
// fields, not another way to start a process.

#include <optional>
#include <string>
#include <vector>

#include "platform/command.h"
#include "platform/deadline.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/system_error_win32.h"
#include "platform/unique_handle_win32.h"
#else
#include <sys/types.h>
#endif

namespace platform {

#if defined(_WIN32)

struct ChildSetup {
    // The standard handles: the child inherits these and no other handle of
    // corvan's.
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
    // CreateProcess's creation flags (CREATE_SUSPENDED and the like).
    DWORD flags = 0;
    // A window the child makes starts hidden.
    bool hidden_window = false;
};

// The process and thread handles CreateProcess hands back, owned.
struct Child {
    UniqueHandle process;
    UniqueHandle thread;
};

struct StartedChild {
    std::optional<Child> child;
    // Not started: GetLastError's code, read right after the call that
    // failed (0 for words no command line can carry), and why, in the
    // system's words after the name of the call that failed.
    DWORD error = 0;
    std::string failure;
};

// Starts `words` as a console program, which inherits exactly the handles
// of `setup` (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), through CreateProcessW
// with the words in UTF-16, so that a tool reads a path as corvan found
// it whatever the ANSI code page. The program is found by
// CreateProcess's own search (the application's directory, the current
// directory, the system directories, then PATH). CreateProcess splits its
// command line at blanks and tabs and gives double quotes a meaning: a word
// that would be anything but itself in the child's argv is refused.
StartedChild start_child(const CommandWords& words, const ChildSetup& setup);

// Waits without a time limit. A status that cannot be read reads as
// START_FAILED; an exception's code is a negative int.
int wait_for(HANDLE process);

// Waits for `handle` until `deadline`; true when it was signalled.
bool wait_until(HANDLE handle, Clock::time_point deadline);

// An inheritable handle to the null device, for a child's standard input;
// null when it cannot be opened.
UniqueHandle null_device();

// A pipe for a child's output: only the write end may reach the child, for
// a child holding the read end too would keep the pipe alive after the
// parent closed it.
struct ChildOutputPipe {
    UniqueHandle read_end;
    UniqueHandle write_end;
};
std::optional<ChildOutputPipe> child_output_pipe(std::string& failure);

#else

struct ChildSetup {
    // Standard input: the null device, or corvan's own.
    bool null_input = true;
    // The descriptor for the child's standard output; -1 keeps corvan's.
    int output = -1;
    // Standard error goes where standard output goes, or stays corvan's.
    bool errors_into_output = false;
    // The child runs in a process group apart from corvan's: the one `group`
    // names (its leader must be in corvan's session), or with 0 a new one it
    // leads.
    bool own_group = false;
    pid_t group = 0;
    // Signals as HANDLED_INTERRUPTS gives them to a burn, not to a tool.
    bool burn = false;
};

struct StartedChild {
    pid_t pid = -1;
    // Not started: why, as the system words it.
    std::string failure;
};

// Starts `words`, found on PATH, with no signal blocked and the signals of
// HANDLED_INTERRUPTS set as they say.
StartedChild start_child(const CommandWords& words, const ChildSetup& setup);

// A wait status as corvan reports it: a signal gives 128 plus its number.
int decode(int status);

// Waits for the child and reaps it.
int wait_for(pid_t pid);

// True once the child has ended; it is left unreaped (a zombie), so its
// process id and group stay its own until the caller reaps it. An error
// counts as ended: the reaping then reports it.
bool has_ended(pid_t pid);

// Waits until the child has ended, without reaping it, or until `deadline`
// when one is given. Returns whether it has ended; an error counts as
// ended, and the reaping then reports it.
bool wait_until_ended(pid_t pid, std::optional<Clock::time_point> deadline);

// A descriptor that becomes readable when the process ends, where the kernel
// offers one (Linux 5.3 and later); -1 elsewhere.
int process_descriptor(pid_t pid);

#endif

}  // namespace platform
